#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

using Platform = scratch_directory_test;

std::map<std::string, found_file> find_all(std::string_view suffix) {
  std::map<std::string, found_file> found;
  found_file entry;
  file_search* search = find_first_file(suffix, entry);
  if (search == nullptr) return found;
  do {
    found[entry.name] = entry;
  } while (find_next_file(search, entry));
  find_close(search);
  return found;
}

TEST_F(Platform, SearchYieldsFilesAndDirectoriesWhoseNameEndsInTheSuffixInAnyCase) {
  EXPECT_TRUE(find_all(".acm").empty());

  for (const char* name :
       {"a.acm", "B.ACM", "c.AcM", ".acm", "e.acmx", "f.wav", "acm", "g.acm.txt"}) {
    write_file(name, "12345");
  }
  fs::create_directory("d.acm");
  fs::create_directory_symlink("d.acm", "linked-dir.acm");
  fs::create_symlink("a.acm", "linked-file.acm");
  fs::create_symlink("nowhere", "dangling.acm");
  ASSERT_EQ(mkfifo("fifo.acm", 0644), 0);

  std::map<std::string, std::pair<bool, std::uint32_t>> seen;
  for (const auto& [name, entry] : find_all(".acm")) {
    seen[name] = {entry.is_directory, entry.is_directory ? 0 : entry.size_low};
  }
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, std::uint32_t>>{
                      {".acm", {false, 5}},
                      {"B.ACM", {false, 5}},
                      {"a.acm", {false, 5}},
                      {"c.AcM", {false, 5}},
                      {"d.acm", {true, 0}},
                      {"linked-dir.acm", {true, 0}},
                      {"linked-file.acm", {false, 5}},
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

TEST_F(Platform, ReplaceWritesThroughALinkAndKeepsTheMode) {
  fs::create_directory("store");
  write_file("store/list", "old");
  fs::permissions("store/list",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("store/list", "link");

  ASSERT_TRUE(replace_file_content("link", "new content"));
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(read_file("store/list"), "new content");
  EXPECT_EQ(fs::status("store/list").permissions(), fs::perms(0640));
  EXPECT_EQ(directory_listing(), "link store");
  EXPECT_EQ(std::distance(fs::directory_iterator("store"), fs::directory_iterator()), 1);

  EXPECT_FALSE(replace_file_content("absent", "x"));
  EXPECT_EQ(directory_listing(), "link store");
}

}  // namespace
