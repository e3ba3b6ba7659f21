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

TEST_F(Platform, CopyReplacesAnExistingTarget) {
  write_file("from", "new\r\n");
  write_file("to", "a much longer old content");
  EXPECT_TRUE(copy_file_replacing("from", "to"));
  EXPECT_EQ(read_file("to"), "new\r\n");

  EXPECT_FALSE(copy_file_replacing("absent", "to"));
  fs::create_directory("folder");
  EXPECT_FALSE(copy_file_replacing("from", "folder"));
  EXPECT_EQ(read_file("from"), "new\r\n");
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
