#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/platform.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

using Platform = scratch_directory_test;

TEST_F(Platform, SearchYieldsFilesAndDirectoriesWhoseNameEndsInTheSuffixInAnyCase) {
  EXPECT_TRUE(find_all(".acm").empty());

  for (const char* name : {"a.acm", "B.ACM", "c.AcM", ".acm", "e.acmx", "long name.acmx", "f.wav",
                           "acm", "g.acm.txt", "intro.acmbak"}) {
    write_file(name, "12345");
  }
  fs::create_directory("d.acm");

  EXPECT_EQ(find_all(".acm"), (std::map<std::string, std::string>{
                                  {".acm", "5 bytes"},
                                  {"B.ACM", "5 bytes"},
                                  {"a.acm", "5 bytes"},
                                  {"c.AcM", "5 bytes"},
                                  {"d.acm", "directory"},
                              }));
}

TEST_F(Platform, CopyReplacesAnExistingTargetAndLeavesNoTemporaryFile) {
  write_file("from", "new\r\n");
  write_file("to", "a much longer old content");
  EXPECT_TRUE(copy_file_replacing("from", "to"));
  EXPECT_EQ(read_file("to"), "new\r\n");

  EXPECT_FALSE(copy_file_replacing("absent", "to"));
  fs::create_directory("folder");
  EXPECT_FALSE(copy_file_replacing("from", "folder"));
  EXPECT_FALSE(copy_file_replacing("folder", "to"));
  EXPECT_EQ(read_file("from"), "new\r\n");
  EXPECT_EQ(read_file("to"), "new\r\n");
  EXPECT_EQ(directory_listing(), "folder from to");
}

TEST_F(Platform, RemovesOnlyTheTemporaryFilesThatItMakes) {
  const struct {
    const char* name;
    bool removed;
  } names[] = {
      {"sndlist.lst.velloth-Ab3xY9", true},
      {"sndlist.bak.velloth-000000", true},
      {"sndlist.lst.backup", false},
      {"sndlist.lst.velloth-lock", false},
      {"sndlist.lst.velloth-Ab3xY", false},
      {"sndlist.lst.velloth-Ab3xY9z", false},
      {"sndlist.lst.velloth-Ab.xY9", false},
      {"other.lst.velloth-Ab3xY9", false},
      {"sndlist.lst.velloth-Ab3xY9.acm", false},
  };
  for (const auto& entry : names) write_file(entry.name, "x");
  remove_leftover_temporary_files({"sndlist.lst", "sndlist.bak"});
  for (const auto& entry : names) {
    EXPECT_EQ(fs::exists(entry.name), !entry.removed) << entry.name;
  }
}

TEST_F(Platform, ReadsOnlyARegularFileToItsEnd) {
  std::string bytes;
  write_file("list", std::string(200'000, 'x'));
  EXPECT_TRUE(read_regular_file("list", bytes));
  EXPECT_EQ(bytes, std::string(200'000, 'x'));
  fs::create_directory("folder");
  EXPECT_FALSE(read_regular_file("folder", bytes));
  EXPECT_FALSE(read_regular_file("absent", bytes));
}

TEST_F(Platform, ReplaceSwapsInTheNewContentAndLeavesNoTemporaryFile) {
  write_file("list", "old content, longer than the new");
  ASSERT_TRUE(replace_file_content("list", "new"));
  EXPECT_EQ(read_file("list"), "new");
  EXPECT_EQ(directory_listing(), "list");

  EXPECT_FALSE(replace_file_content("absent", "x"));
  EXPECT_EQ(directory_listing(), "list");
}

TEST_F(Platform, WritableOnlyWhenTheFileExistsWithoutWriteProtection) {
  write_file("list", "old");
  EXPECT_TRUE(may_write_file("list"));
  EXPECT_FALSE(may_write_file("absent"));
  fs::permissions("list", fs::perms::owner_read);
  if (std::ofstream("list", std::ios::app)) GTEST_SKIP() << "permission bits do not bind this user";
  EXPECT_FALSE(may_write_file("list"));
}

}  // namespace
