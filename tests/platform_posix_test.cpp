// Behaviour that only POSIX file systems can show: links, FIFOs and permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

using PlatformPosix = scratch_directory_test;

TEST_F(PlatformPosix, SearchFollowsLinksAndLeavesOutWhatIsNeitherFileNorDirectory) {
  write_file("a.acm", "12345");
  fs::create_directory("d.acm");
  fs::create_directory_symlink("d.acm", "linked-dir.acm");
  fs::create_symlink("a.acm", "linked-file.acm");
  fs::create_symlink("nowhere", "dangling.acm");
  ASSERT_EQ(mkfifo("fifo.acm", 0644), 0);

  EXPECT_EQ(find_all(".acm"), (std::map<std::string, std::string>{
                                  {"a.acm", "5 bytes"},
                                  {"d.acm", "directory"},
                                  {"linked-dir.acm", "directory"},
                                  {"linked-file.acm", "5 bytes"},
                              }));
}

TEST_F(PlatformPosix, ReplaceWritesThroughALinkAndKeepsTheMode) {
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
}

}  // namespace
