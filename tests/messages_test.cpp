/*
 * Compares the output of escape_control_bytes and fill with exact strings, then searches two
 * documents for what every_message() returns. For that search the manual's source is turned into
 * plain text line by line, and both documents and each message go through folded(), so line breaks
 * and indentation cannot cause a mismatch.
 */
#include "run/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(Messages, ControlBytesInNamesAreEscapedAndNothingElse) {
  struct {
    const char* name;
    // A std::string, because the NUL case needs its explicit length of 4; a plain literal would
    // end at the NUL.
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain ASCII", "bell.acm", "bell.acm"},
      {"line feed", "a\nb.acm", "a\\x0Ab.acm"},
      {"end of text", "ctl\x1A.acm", "ctl\\x1A.acm"},
      {"escape sequence", "\x1b[2Jx.acm", "\\x1B[2Jx.acm"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"every other byte stays", "\x20~\x80\xff\xe9", "\x20~\x80\xff\xe9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_bytes(c.text), c.escaped) << c.name;
  for (int byte = 0; byte < 256; ++byte) {
    std::string one(1, static_cast<char>(byte));
    bool is_control = byte < 0x20 || byte == 0x7F;
    EXPECT_EQ(escape_control_bytes(one).size(), is_control ? 4u : 1u) << byte;
  }
}

TEST(Messages, FillPutsValuesInPlaceOfTheWordsInCapitals) {
  EXPECT_EQ(fill(count_differs_message, {"3", "5"}),
            " Actual count of sounds (3) differs from header: 5\n");
  // Values are escaped as they go in: the tab becomes the four characters \x09, while the
  // message's own line feed stays.
  EXPECT_EQ(fill(record_damaged_message, {"a\tb", "x\x1b"}),
            " Record `a\\x09b': number expected, found `x\\x1B'.\n");
  EXPECT_EQ(fill(skipped_code_page_message, {"??.acm"}),
            "Sound file `??.acm' skipped: its name cannot be written in the OEM code page.\n");
  EXPECT_EQ(fill(updated_message, {"-1"}), "-1 record(s) updated.\n");
  EXPECT_EQ(fill(reading_message), "Reading sound list...");
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open is recorded but does not stop the test; the text is then empty.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::string text(std::istreambuf_iterator<char>(in), {});
  for (std::size_t at; (at = text.find("@PROJECT_VERSION@")) != std::string::npos;) {
    text.replace(at, 17, VELLOTH_VERSION);
  }
  return text;
}

// Collapses every run of white space to one blank.
std::string folded(const std::string& text) {
  std::string result;
  std::istringstream words(text);
  for (std::string word; words >> word;) result += (result.empty() ? "" : " ") + word;
  return result;
}

// The words of a line of the manual's source, its fonts gone: a font macro's arguments are
// joined as they are set, .B and .I with blanks, the alternating ones (.BI, .BR, ...) without.
std::string manual_line_as_set(const std::string& line) {
  std::string text = line;
  // \e comes last, since its backslash could otherwise start another escape: \e- must end as \-,
  // not as a bare hyphen.
  for (auto [escape, character] :
       {std::pair{"\\(ga", "`"}, {"\\(aq", "'"}, {"\\-", "-"}, {"\\&", ""}, {"\\e", "\\"}}) {
    for (std::size_t at; (at = text.find(escape)) != std::string::npos;) {
      text.replace(at, std::string_view(escape).size(), character);
    }
  }
  if (!text.starts_with(".")) return text;
  std::size_t blank = text.find(' ');
  std::string macro = text.substr(1, blank == std::string::npos ? text.size() : blank - 1);
  // Other two-character macros pass as well, so .SH NAME yields NAME; longer names yield nothing.
  if (macro != "B" && macro != "I" && macro.size() != 2) return "";
  std::string separator = macro.size() == 1 ? " " : "";
  std::string joined;
  bool quoted = false;
  for (std::size_t at = blank == std::string::npos ? text.size() : blank + 1; at < text.size();
       ++at) {
    if (text[at] == '"') {
      quoted = !quoted;
    } else if (text[at] == ' ' && !quoted) {
      // Every string ends with the empty separator, so alternating macros add nothing here: .BI "a
      // b" c gives a bc. For .B the test keeps a run of blanks from adding more than one.
      if (!joined.empty() && !joined.ends_with(separator)) joined += separator;
    } else {
      joined += text[at];
    }
  }
  return joined;
}

TEST(Messages, EveryMessageIsInTheManualAndTheWindowsReadme) {
  std::istringstream source(read_text(VELLOTH_MANUAL));
  std::string manual;
  for (std::string line; std::getline(source, line);) manual += manual_line_as_set(line) + "\n";
  std::string manual_text = folded(manual);
  std::string readme = folded(read_text(VELLOTH_WINDOWS_README));
  for (const std::string& message : every_message()) {
    // Folding the message drops blanks at its ends and its closing line feed, which the folded
    // text need not have at that place.
    EXPECT_NE(manual_text.find(folded(message)), std::string::npos)
        << "the manual lacks: " << message;
    EXPECT_NE(readme.find(folded(message)), std::string::npos)
        << "the Windows README lacks: " << message;
  }
}

}  // namespace
