/*
 * Runs the file search and the handling of a list through real files under relative names. take()
 * opens a list into an open_list and reports its state; read_whole and back_up_and_replace_list
 * then work on that object, so a test takes the list first. Several tests also compare the
 * directory listing, so a forgotten temporary file fails them just as wrong content does.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/files.h"
#include "platform/scan_services.h"
#include "sound_list/list_protocol.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

using Platform = scratch_directory_test;

TEST_F(Platform, SearchYieldsFilesAndDirectoriesWhoseNameEndsInTheSuffixInAnyCase) {
  EXPECT_TRUE(find_all(".acm").empty());

  // The longer extensions matter on Windows, where a wildcard can also match a short 8.3 name:
  // long name.acmx may be known there as LONGNA~1.ACM too.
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

TEST_F(Platform, OpensOnlyARegularFileAndReadsItWhole) {
  open_list list;
  std::string bytes;
  EXPECT_EQ(take(list, "absent"), list_lock::missing);
  EXPECT_FALSE(list.file);
  fs::create_directory("folder");
  // A directory gets the same answer as an absent name, and no file is left open.
  EXPECT_EQ(take(list, "folder"), list_lock::missing);
  EXPECT_FALSE(list.file);

  // Long enough that a single read into a small buffer would not return it all.
  write_file("list", std::string(200'000, 'x'));
  ASSERT_EQ(take(list, "list"), list_lock::held);
  EXPECT_EQ(read_whole(*list.file, bytes), reading::whole);
  EXPECT_EQ(bytes, std::string(200'000, 'x'));
  EXPECT_TRUE(list_is_in_place(list));
}

// A name is swept only if exactly six letters or digits follow .velloth- and end it, and if its
// beginning belongs to this list: sndlist.bak counts, other.lst does not.
TEST_F(Platform, RemovesOnlyTheTemporaryFilesThatItMakes) {
  open_list list;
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
  write_file("sndlist.lst", "0");
  // The sweep is part of take(); nothing else here removes files.
  ASSERT_EQ(take(list, "sndlist.lst"), list_lock::held);
  for (const auto& entry : names) {
    EXPECT_EQ(fs::exists(entry.name), !entry.removed) << entry.name;
  }
}

TEST_F(Platform, BackupIsACompleteCopyInPlaceOfWhatStoodThereAndTheListIsReplaced) {
  open_list list;
  write_file("list", "old\r\n");
  // Longer than the 5 bytes copied over it, so a backup written without truncation would keep a
  // tail of the old content.
  write_file("to", "a much longer old content");
  ASSERT_EQ(take(list, "list"), list_lock::held);
  EXPECT_EQ(back_up_and_replace_list(list, "to", writing("new")), replacement::done);
  EXPECT_EQ(read_file("to"), "old\r\n");
  EXPECT_EQ(read_file("list"), "new");
  EXPECT_EQ(directory_listing(), "list to");
}

TEST_F(Platform, BackupThatCannotBeMadeLeavesTheListAsItWas) {
  open_list list;
  write_file("list", "old");
  fs::create_directory("folder");
  ASSERT_EQ(take(list, "list"), list_lock::held);
  // The backup comes before the replacement, so its failure leaves the list untouched.
  EXPECT_EQ(back_up_and_replace_list(list, "folder", writing("new")), replacement::backup_failed);
  EXPECT_EQ(read_file("list"), "old");
  EXPECT_EQ(directory_listing(), "folder list");

  EXPECT_EQ(take(list, "absent"), list_lock::missing);
  // With no list taken there is nothing to copy, and neither name may appear in the directory.
  EXPECT_EQ(back_up_and_replace_list(list, "to", writing("x")), replacement::backup_failed);
  EXPECT_EQ(directory_listing(), "folder list");
}

TEST_F(Platform, ListThatMayNotBeWrittenIsOpenedForReadingAndNotLocked) {
  open_list list;
  write_file("list", "old");
  fs::permissions("list", fs::perms::owner_read);
  // Tries a real open, since a privileged user may write despite the bits. Append mode keeps the
  // content if it succeeds.
  if (std::ofstream("list", std::ios::app)) GTEST_SKIP() << "permission bits do not bind this user";
  ASSERT_EQ(take(list, "list"), list_lock::not_writable);
  std::string bytes;
  EXPECT_EQ(read_whole(*list.file, bytes), reading::whole);
  EXPECT_EQ(bytes, "old");
  // The file is open for reading, yet a list that is not held is refused at the backup step and
  // keeps its content.
  EXPECT_EQ(back_up_and_replace_list(list, "backup", writing("new")), replacement::backup_failed);
  EXPECT_EQ(read_file("list"), "old");
}

}  // namespace
