#include <gtest/gtest.h>

#include <vector>

#include "sound_list/sound_table.h"

namespace {

TEST(SoundKey, UpperCasesOnlyAsciiLetters) {
  struct {
    std::string name, key;
  } cases[] = {
      {"intro.acm", "INTRO.ACM"},
      {"MiXeD_09.Acm", "MIXED_09.ACM"},
      {"already.UP", "ALREADY.UP"},
      {"\x82t\xe9.acm", "\x82T\xe9.ACM"},  // bytes above 0x7F are no letters here
      {"@[`{", "@[`{"},                    // the neighbours of a-z and A-Z
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_sound_key(c.name), c.key) << c.name;
  // Every byte value, NUL included, as the list and the directory may hold it.
  for (int byte = 0; byte < 256; ++byte) {
    std::string name = {'x', static_cast<char>(byte), '\0', static_cast<char>(byte)};
    char upper =
        byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : static_cast<char>(byte);
    EXPECT_EQ(make_sound_key(name), std::string({'X', upper, '\0', upper})) << byte;
  }
}

TEST(SoundTable, TraversesKeysAsUnsignedBytesShorterFirst) {
  sound_table table;
  for (std::string name : {"B.ACM", "_X.ACM", "\x80Z.ACM", "A.ACMX", "10.ACM", "A.ACM", "1.ACM"}) {
    register_sound(table, make_sound_key(name), {name, 0, 0});
  }
  std::vector<std::string> order;
  for (const auto& entry : table) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"1.ACM", "10.ACM", "A.ACM", "A.ACMX", "B.ACM",
                                             "_X.ACM", "\x80Z.ACM"}));
}

}  // namespace
