/*
 * Tests both directions between the text of a sound list and a sound_table. Reading is checked
 * against fixed cases and against generated lists, whose expected table is built by plain
 * insertion in list order. Several tests repeat each read with the text split into different
 * numbers of parts, because the split must not show in the result. Writing is checked against text
 * made by hand, by reading the text back, and through the callback that takes it in pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "sound_list/sound_list_file.h"
#include "support/scratch_directory.h"

namespace {

// Drops the keys and keeps the table's own order, so that a case can state its result as a plain
// list of records.
std::vector<sound_record> records_of(const sound_table& table) {
  std::vector<sound_record> records;
  for (const auto& entry : table) records.push_back(entry.second);
  return records;
}

struct read_case {
  const char* name;
  std::string bytes;
  // The number that the read returns. It is the list's first token as written, not a count of the
  // records found: a case with header -1 still yields a record.
  std::int32_t header;
  std::vector<sound_record> records;  // in key order
};

// Each record is a name, two numbers that are kept and a sequence number that is read but not
// stored. Numbers wrap to 32 bits: 4294967297 is 2^32 + 1 and reads as 1, while -2147483649 reads
// as 2147483647. In "7b.acm" the 7 is the sequence number and b.acm starts the next record.
const read_case read_cases[] = {
    {"empty", "", 0, {}},
    {"only white space", " \t\r\n\v\f", 0, {}},
    {"crlf list",
     "2\r\nb.acm\r\n1\r\n2\r\n2\r\nA.acm\r\n3\r\n4\r\n4\r\n",
     2,
     {{"A.acm", 3, 4}, {"b.acm", 1, 2}}},
    {"lf and cr line ends",
     "2\na.acm\n1\n2\n2\rb.acm\r3\r4\r4",
     2,
     {{"a.acm", 1, 2}, {"b.acm", 3, 4}}},
    {"last number without line end", "1 a.acm 5 6 2", 1, {{"a.acm", 5, 6}}},
    {"0x1A ends the text",
     "1\r\na.acm 1 2 2\r\n\x1A"
     "b.acm xyz",
     1,
     {{"a.acm", 1, 2}}},
    {"record cut off after one number", "1 a.acm 5", 1, {{"a.acm", 5, 0}}},
    {"record cut off after its name", "1 a.acm \r\n", 1, {{"a.acm", 0, 0}}},
    {"same name in other case: the later wins", "2 a.acm 1 1 2 A.ACM 9 9 4", 2, {{"A.ACM", 9, 9}}},
    {"leading zeros and minus zero", "01 a.acm 010 -0 2", 1, {{"a.acm", 10, 0}}},
    {"white space after the sign", "- 1 a.acm + 7 -\r\n7 2", -1, {{"a.acm", 7, -7}}},
    {"values wrap modulo 2^32",
     "4294967297 a.acm 2147483648 -2147483649 99999999999",
     1,
     {{"a.acm", -2147483647 - 1, 2147483647}}},
    {"a number ends at its first non-digit",
     "1 a.acm 5 6 7b.acm 8 9 10",
     1,
     {{"a.acm", 5, 6}, {"b.acm", 8, 9}}},
    {"records out of order, the later of equal keys winning",
     "4 c.acm 1 1 2 a.acm 2 2 4 C.ACM 3 3 6 b.acm 4 4 8",
     4,
     {{"a.acm", 2, 2}, {"b.acm", 4, 4}, {"C.ACM", 3, 3}}},
    {"out of order, keys alike in their first eight or sixteen bytes, or shorter",
     "5 longname2.acm 1 1 2 longname1.acm 2 2 4 LONGNAME2.ACM 3 3 6 long 4 4 8 "
     "longname1.acm.old.acm 5 5 10",
     5,
     {{"long", 4, 4},
      {"longname1.acm", 2, 2},
      {"longname1.acm.old.acm", 5, 5},
      {"LONGNAME2.ACM", 3, 3}}},
    {"out of order, one key beginning another past sixteen bytes",
     "5 sixteen_bytes_and_more 1 1 2 sixteen_bytes_and_more.acm 2 2 4 a.acm 3 3 6 "
     "SIXTEEN_BYTES_AND_MORE 4 4 8 SIXTEEN_BYTES_AND_MORE.ACM 5 5 10",
     5,
     {{"a.acm", 3, 3}, {"SIXTEEN_BYTES_AND_MORE", 4, 4}, {"SIXTEEN_BYTES_AND_MORE.ACM", 5, 5}}},
    {"a key of the ordered part again after others",
     "3 b.acm 1 1 2 d.acm 2 2 4 a.acm 3 3 6 B.ACM 5 5 8",
     3,
     {{"a.acm", 3, 3}, {"B.ACM", 5, 5}, {"d.acm", 2, 2}}},
    {"high bytes are never white space",
     "1 \xff\xa0\x85.acm 1 2 2",
     1,
     {{"\xff\xa0\x85.acm", 1, 2}}},
};

// A long list is read in parts, one a thread; a short one in one. The parts of these short lists
// are a few bytes each, so that they start in every place a record or a number can.
constexpr std::size_t part_counts[] = {1, 2, 3, 8, 64};

TEST(ReadSoundList, ReadsTokensNumbersAndRecords) {
  for (const auto& c : read_cases) {
    for (std::size_t parts : part_counts) {
      // A fresh table for each part count, or records left by the previous read could hide ones
      // that this read missed.
      sound_table table;
      EXPECT_EQ(read_sound_list_in_parts(c.bytes, table, parts), c.header)
          << c.name << ", in parts: " << parts;
      EXPECT_EQ(records_of(table), c.records) << c.name << ", in parts: " << parts;
    }
  }
}

TEST(ReadSoundList, ListInAnyOrderGivesTheTableThatReadingInOrderWould) {
  // Names drawn with repeats and in mixed case, some alike in their first sixteen bytes, in a
  // scrambled order: the table must be what registering every record in the list's order gives.
  // The last round is long enough to be read in parts, where there are several cores.
  std::uint32_t state = 12345;
  // Unsigned arithmetic wraps modulo 2^32, which this generator relies on; a signed state would
  // overflow.
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int round = 0; round <= 20; ++round) {
    int records = round < 20 ? 300 : 300'000;
    // The header says 0 although records follow, so the tables agree only if reading goes on to
    // the end of the text and does not stop at the stated count.
    std::string list = "0";
    sound_table expected;
    for (int i = 0; i < records; ++i) {
      // With 300 records the number is below 120, and two spellings of the beginning give at most
      // 240 different keys, so some keys must repeat.
      std::string name =
          (next() % 3 == 0 ? "S" : "s") + std::string(next() % 2 ? "ound_of_a_name_" : "") +
          std::to_string(next() % static_cast<std::uint32_t>(records * 2 / 5)) + ".acm";
      std::int32_t size = static_cast<std::int32_t>(next() % 1000);
      list += " " + name + " " + std::to_string(size) + " 8 " + std::to_string(2 * i + 2);
      // Assigning replaces the whole record, so a repeated key takes the display name of its
      // latest spelling along with the sizes.
      expected.insert_or_assign(make_sound_key(name), sound_record{name, size, 8});
    }
    sound_table table;
    read_sound_list(list, table);
    EXPECT_EQ(table, expected) << "round " << round;
  }
}

// A failure carries its kind, the name of the damaged record and the offending token; for a
// damaged header the last two stay empty. In "1 a b.acm 1 2 2" the name is just a, so b.acm stands
// where the first number belongs and is reported as the token.
TEST(ReadSoundList, StopsAtTheFirstTokenThatShouldBeANumber) {
  struct {
    const char* name;
    std::string bytes;
    failure why;
    std::string record, token;  // where a record is damaged
  } cases[] = {
      {"name where the header belongs", "a.acm 1 2 2", failure::header_damaged},
      {"sign without digits as header", "+", failure::header_damaged},
      {"word as unpacked size", "2 a.acm xyz 2 2 b.acm 1 1 4", failure::record_damaged, "a.acm",
       "xyz"},
      {"word as sequence number", "1 a.acm 1 2 two", failure::record_damaged, "a.acm", "two"},
      {"name split at a blank", "1 a b.acm 1 2 2", failure::record_damaged, "a", "b.acm"},
      {"lone sign at the end", "1 a.acm 5 -", failure::record_damaged, "a.acm", "-"},
  };
  for (const auto& c : cases) {
    for (std::size_t parts : part_counts) {
      SCOPED_TRACE(std::string(c.name) + ", in parts: " + std::to_string(parts));
      sound_table table;
      try {
        read_sound_list_in_parts(c.bytes, table, parts);
        // Reached only when the read returns normally, which none of these texts may allow.
        ADD_FAILURE() << "no failure reported";
      } catch (const run_aborted& failed) {
        EXPECT_EQ(failed.why, c.why);
        EXPECT_EQ(failed.name, c.record);
        EXPECT_EQ(failed.token, c.token);
      }
    }
  }
}

// A list as a hand or another tool may leave it: tokens apart by any white space, a sign apart
// from its digits, a name straight after a number, names that look like numbers, a record cut
// off at the end, and in some rounds a damaged record. Read in any number of parts, it must give
// the table, or the failure, that registering its records one after another gives.
TEST(ReadSoundList, AListReadInPartsGivesWhatAReadFromItsStartGives) {
  std::uint32_t state = 2024;
  // The shift drops the lowest bits, which repeat after very few steps in such a generator: the
  // last one merely alternates between 0 and 1.
  auto next = [&](std::uint32_t below) {
    return ((state = state * 1103515245u + 12345u) >> 8) % below;
  };
  const char* white[] = {" ", "\r\n", "\n", "\r", "\t ", " \r\n\r\n"};
  auto some_white = [&] { return std::string(white[next(6)]); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int records = 100 + static_cast<int>(next(2000));
    // Rounds 3, 7, 11 and so on get one damaged record. The -1 of the other rounds matches no
    // index, and the check after the read uses it to tell that no failure was due.
    int damaged = round % 4 == 3 ? static_cast<int>(next(static_cast<std::uint32_t>(records))) : -1;
    std::string list = std::to_string(records);
    sound_table expected;
    std::string damaged_name;
    bool glued = false;  // the last number ends right where the next name starts
    for (int i = 0; i < records; ++i) {
      std::string name;
      switch (next(5)) {
        case 0:
          name = std::to_string(next(500));
          break;  // a name all digits
        case 1:
          name = "-" + std::to_string(next(500)) + ".acm";
          break;
        default:
          name = (next(2) ? "S" : "s") + std::to_string(next(800)) + ".acm";
          break;
      }
      // After a glued sequence number 6, the name 42 would turn the text into 642. Written as g42,
      // it leaves the 6 to end where it should.
      if (glued && (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-')) {
        name = "g" + name;  // or its first characters would be read as the number's
      }
      list += (glued ? "" : some_white()) + name;
      auto unpacked = static_cast<std::int32_t>(next(100000)) - 50000;
      auto size = static_cast<std::int32_t>(next(100000));
      // The word takes the place of the first number, so the read must fail here. The loop ends
      // before the record enters the expected table, and its name is kept for comparison with the
      // failure.
      if (i == damaged) {
        list += some_white() + "damage" + some_white() + "1 2";
        damaged_name = name;
        break;
      }
      // Only the last record can be cut off, since anything after it would be taken for its
      // missing numbers.
      bool cut_off = i + 1 == records && next(2);
      // The sign is made apart from the digits so that white space can come between them: -7 may
      // be written as a minus, a line end and a 7.
      std::string sign = unpacked < 0 ? "-" : (next(4) == 0 ? "+" : "");
      list += some_white() + sign + (next(3) == 0 ? some_white() : "") +
              std::to_string(unpacked < 0 ? -unpacked : unpacked);
      if (cut_off) {
        // The number that the text no longer holds counts as 0.
        expected.insert_or_assign(make_sound_key(name), sound_record{name, unpacked, 0});
        break;
      }
      list += some_white() + std::to_string(size) + some_white() + std::to_string(2 * i + 2);
      expected.insert_or_assign(make_sound_key(name), sound_record{name, unpacked, size});
      // About one record in eight has the next name follow its sequence number directly.
      glued = next(8) == 0;
    }
    for (std::size_t parts : {1u, 2u, 3u, 7u, 16u, 64u}) {
      SCOPED_TRACE("in parts: " + std::to_string(parts));
      sound_table table;
      try {
        EXPECT_EQ(read_sound_list_in_parts(list, table, parts), records);
        // Getting here means that nothing was thrown, which is right only in a round without
        // damage.
        EXPECT_LT(damaged, 0) << "no failure reported";
        EXPECT_EQ(table, expected);
      } catch (const run_aborted& failed) {
        EXPECT_EQ(failed.why, failure::record_damaged);
        EXPECT_EQ(failed.name, damaged_name);
        // An undamaged list holds no such token, so an unexpected failure in one of those rounds
        // is caught here too.
        EXPECT_EQ(failed.token, "damage");
      }
    }
  }
}

// Joins the pieces that the callback form hands over into one string. Returning true from the
// callback asks for the next piece.
std::string format_sound_list(const sound_table& table) {
  std::string text;
  format_sound_list(table, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

// A table whose list takes several pieces, and that list's text, made line by line.
struct long_list {
  sound_table table;
  std::string text;
};

long_list make_long_list() {
  long_list made;
  made.text = "20000\r\n";
  for (int i = 0; i < 20000; ++i) {
    // Starting at 100000 gives all the numbers six digits, so key order is the order of the loop
    // and the text can grow alongside the table. With names of uneven length, sound_10 would sort
    // before sound_9.
    std::string name = "sound_" + std::to_string(100000 + i) + ".acm";
    register_sound(made.table, make_sound_key(name), {name, i, -i});
    made.text +=
        crlf_lines({name, std::to_string(i), std::to_string(-i), std::to_string(2 * i + 2)});
  }
  return made;
}

// The records go in as B, A, C and must come out in key order, under their display names rather
// than their keys. The sequence number is twice the record's position: 2, 4, 6.
TEST(FormatSoundList, WritesEveryTokenOnItsOwnCrlfLineWithSequenceNumbers) {
  sound_table table;
  register_sound(table, "B.ACM", {"B.acm", 0, 14});
  register_sound(table, "A.ACM", {"a.acm", 600, 214});
  register_sound(table, "C.ACM", {"C.acm", -5, -2147483647 - 1});
  EXPECT_EQ(format_sound_list(table), crlf_lines({"3", "a.acm", "600", "214", "2", "B.acm", "0",
                                                  "14", "4", "C.acm", "-5", "-2147483648", "6"}));
  EXPECT_EQ(format_sound_list({}), "0\r\n");
}

TEST(FormatSoundList, ReadsBackToTheSameTable) {
  sound_table table;
  for (sound_record record : std::vector<sound_record>{{"z.acm", -1, 2147483647},
                                                       {"\xe9t\xe9.ACM", 0, -3},
                                                       {"_under.acm", 44, 5},
                                                       {"9.acm", 1, 1}}) {
    // The text holds only display names, so the keys must be the ones that make_sound_key derives
    // from them, or the table read back could not be equal.
    register_sound(table, make_sound_key(record.display_name), record);
  }
  sound_table reread;
  EXPECT_EQ(read_sound_list(format_sound_list(table), reread), 4);
  EXPECT_EQ(reread, table);
}

TEST(FormatSoundList, HandsALongListOverInPiecesAndStopsWhenTold) {
  long_list made = make_long_list();
  std::vector<std::size_t> sizes;
  std::string text;
  EXPECT_TRUE(format_sound_list(made.table, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    text += piece;
    return true;
  }));
  EXPECT_EQ(text, made.text);
  // The text is over 700,000 bytes long, more than the 524,288 that one piece may hold, so at
  // least two pieces are due.
  EXPECT_GT(sizes.size(), 1u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), std::size_t{512 * 1024});

  int pieces = 0;
  // The callback agrees to go on after the first piece and refuses after the second. The refusal
  // must end the writing at once and become the result.
  EXPECT_FALSE(format_sound_list(made.table, [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2);
}

TEST(FormatSoundList, ASaveChangesAListThatDiffersAnywhere) {
  long_list made = make_long_list();
  std::string last_changed = made.text;
  // The text ends in 40000 and a CRLF, so the third byte from the end is the last digit. Changing
  // it keeps the length, and only a comparison of the contents up to the end can notice.
  last_changed[last_changed.size() - 3] = '9';
  std::string first_changed = made.text;
  // Turns the header 20000 into 30000, again without changing the length.
  first_changed[0] = '3';
  const std::pair<const char*, std::string> cases[] = {
      {"the same text", made.text},
      {"a byte more", made.text + " "},
      {"a byte less", made.text.substr(0, made.text.size() - 1)},
      {"another last byte but two", last_changed},
      {"another first byte", first_changed},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    open_list list;
    list.bytes = bytes;
    // A change is due exactly when the bytes differ from the text that the table would be written
    // as, even if only the final line feed is lacking.
    EXPECT_EQ(sound_list_would_change(made.table, list), bytes != made.text) << name;
  }
}

}  // namespace
