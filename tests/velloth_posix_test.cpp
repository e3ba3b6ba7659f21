// End-to-end cases that need POSIX: file-size limits, signals, links and FIFOs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/end_to_end.h"

namespace fs = std::filesystem;

namespace {

TEST_F(Velloth, FailedWriteKeepsTheOldListAndLeavesNoTemporaryFile) {
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  // The backup, as long as the old list, still fits; the longer new list does not.
  run_conditions limited{.file_size_limit = three_sounds.size(), .ignore_file_size_signal = true};
  program_run result = run(limited);
  EXPECT_EQ(result.output,
            banner + loaded + "Cannot write sound list file `sndlist.lst'.\n" + failed);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  EXPECT_EQ(directory_listing(), "bell.acm sndlist.bak sndlist.lst");
}

TEST_F(Velloth, RunKilledWhileWritingKeepsTheOldListAndTheNextRunWorks) {
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  program_run killed = run({.file_size_limit = three_sounds.size()});
  ASSERT_EQ(killed.exit_status, 128 + SIGXFSZ);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);

  program_run next = run();
  EXPECT_EQ(next.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(read_file("sndlist.lst"),
            crlf_lines({"4", "bell.acm", "24", "8", "2", "door.acm", "1000", "520", "4",
                        "INTRO.acm", "600", "214", "6", "wind.acm", "90", "53", "8"}));
}

TEST_F(Velloth, ListReachedThroughALinkIsRewrittenAtItsTarget) {
  fs::create_directory("lists");
  write_file("lists/sounds.lst", three_sounds);
  fs::permissions("lists/sounds.lst", fs::perms(0640));
  fs::create_symlink("lists/sounds.lst", "sndlist.lst");
  write_file("bell.acm", acm_header(12));
  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_TRUE(fs::is_symlink("sndlist.lst"));
  EXPECT_EQ(read_file("lists/sounds.lst").substr(0, 13), "4\r\nbell.acm\r\n");
  EXPECT_EQ(fs::status("lists/sounds.lst").permissions(), fs::perms(0640));
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

TEST_F(Velloth, FifoNamedLikeASoundFileDoesNotStopTheRun) {
  write_file("sndlist.lst", "0");
  ASSERT_EQ(mkfifo("pipe.acm", 0644), 0);
  write_file("bell.acm", acm_header(12));
  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(read_file("sndlist.lst"), crlf_lines({"1", "bell.acm", "24", "8", "2"}));
}

}  // namespace
