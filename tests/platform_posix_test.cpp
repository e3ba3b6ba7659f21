// Behaviour that only POSIX file systems can show: links, FIFOs and permission bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/scan_services.h"
#include "sound_list/list_protocol.h"
#include "support/end_to_end_posix.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

using PlatformPosix = scratch_directory_test;

// An entry is reported by what its name leads to: linked-file.acm has the 5 bytes of a.acm, not
// the length of the link itself. dangling.acm leads nowhere and fifo.acm is a FIFO, so both stay
// out although their suffix matches.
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

TEST_F(PlatformPosix, ReplacesALinkedListAtItsTargetAndSweepsBesideIt) {
  open_list list;
  fs::create_directory("store");
  write_file("store/list", "old");
  fs::permissions("store/list", fs::perms(0640));
  fs::create_symlink("store/list", "link");
  write_file("store/list.velloth-Ab3xY9", "a killed run's");
  write_file("outside", "not a leftover");
  // Named like a leftover, but a link; its target is resolved from store, so it leads to the file
  // outside. The sweep must not follow it and touch that file.
  fs::create_symlink("../outside", "store/list.velloth-Zz9zZ9");

  ASSERT_EQ(take(list, "link"), list_lock::held);
  EXPECT_FALSE(fs::exists("store/list.velloth-Ab3xY9"));
  EXPECT_EQ(read_file("outside"), "not a leftover");
  // Whether take() removed this link is left open: fs::remove accepts a name that is absent. It
  // has to be gone before the entries of store are counted.
  fs::remove("store/list.velloth-Zz9zZ9");
  ASSERT_EQ(back_up_and_replace_list(list, "backup", writing("new content")), replacement::done);
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(read_file("store/list"), "new content");
  EXPECT_EQ(read_file("backup"), "old");
  EXPECT_EQ(fs::status("store/list").permissions(), fs::perms(0640));
  EXPECT_EQ(directory_listing(), "backup link outside store");
  // The one entry is the list itself, so no temporary file stays beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator("store"), fs::directory_iterator()), 1);
}

// Windows refuses to rename onto a file that is open; POSIX does not.
TEST_F(PlatformPosix, ReplaceWritesNothingOnceAnotherFileStandsInTheListsPlace) {
  open_list list;
  write_file("list", "old");
  ASSERT_EQ(take(list, "list"), list_lock::held);
  write_file("theirs", "their content");
  // The name list now leads to another file, while the open_list still holds the one it opened.
  fs::rename("theirs", "list");
  EXPECT_FALSE(list_is_in_place(list));
  EXPECT_EQ(back_up_and_replace_list(list, "backup", writing("mine")), replacement::list_failed);
  EXPECT_EQ(read_file("list"), "their content");
  // No backup is left either, so the refusal adds nothing to the directory.
  EXPECT_EQ(directory_listing(), "list");
}

TEST_F(PlatformPosix, ListLockedByAnyOpenFileIsBusy) {
  open_list list;
  write_file("list", "0");
  // Opened for writing as well, because a write lock needs a writable descriptor. The lock is held
  // in this same process, where classic record locks would not conflict.
  int other = open("list", O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(lock_the_runs_byte(other, F_WRLCK));
  EXPECT_EQ(take(list, "list"), list_lock::busy);
  close(other);
  EXPECT_EQ(take(list, "list"), list_lock::held);
}

}  // namespace
