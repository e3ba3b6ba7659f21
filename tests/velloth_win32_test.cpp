// End-to-end cases that only the Windows program shows: names outside the OEM code page and
// the list's file attributes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/end_to_end.h"

namespace fs = std::filesystem;

namespace {

const std::string cannot_be_written =
    "' skipped: its name cannot be written in the OEM code page.\n";

TEST_F(Velloth, EverySoundIsListedUnderItsOwnNameOrSkippedWithAMessage) {
  struct {
    const char* name;
    const char8_t* file;  // a sound of 1,000 bytes with the sample count 1000
    std::string skipped;  // the skip line, or "" when the sound is listed
    std::string list;     // a.acm (sample count 10, 8 bytes) lies beside it
  } cases[] = {
      {"a name that code page 437 holds", u8"\u00e9.acm", "",
       crlf_lines({"2", "a.acm", "20", "8", "2", "\x82.acm", "2000", "1000", "4"})},
      {"a best-fit look-alike of a.acm", u8"\u0101.acm", "Sound file `?.acm" + cannot_be_written,
       crlf_lines({"1", "a.acm", "20", "8", "2"})},
      {"a name with no equivalent at all", u8"\u65e5\u672c.acm",
       "Sound file `??.acm" + cannot_be_written, crlf_lines({"1", "a.acm", "20", "8", "2"})},
      {"a decomposed letter", u8"A\u0308.acm", "Sound file `A?.acm" + cannot_be_written,
       crlf_lines({"1", "a.acm", "20", "8", "2"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("sndlist.lst", "0");
    write_file("a.acm", acm_header(10));
    write_file(fs::path(c.file), acm_header(1000) + std::string(992, 's'));
    program_run result = run();
    EXPECT_EQ(result.output, banner + loaded + c.skipped + (c.skipped.empty() ? "2" : "1") +
                                 " record(s) updated.\n");
    EXPECT_EQ(read_file("sndlist.lst"), c.list);
    fs::remove(fs::path(c.file));
  }
}

TEST_F(Velloth, RewrittenListAndItsBackupKeepItsHiddenAndSystemAttributes) {
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  constexpr DWORD hidden_system = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(L"sndlist.lst", hidden_system));

  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(GetFileAttributesW(L"sndlist.lst") & hidden_system, hidden_system);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  EXPECT_EQ(GetFileAttributesW(L"sndlist.bak") & hidden_system, hidden_system);
  EXPECT_EQ(read_file("sndlist.lst").substr(0, 3), "4\r\n");
}

// A run that could not replace the list three_sounds said so, and left it and the earlier
// backup as they were.
void expect_nothing_changed(const program_run& result) {
  EXPECT_EQ(result.output,
            banner + loaded + "Cannot write sound list file `sndlist.lst'.\n" + failed);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), "an older backup");
  EXPECT_EQ(directory_listing(), "bell.acm sndlist.bak sndlist.lst");
}

// Another program holds the list open, as an editor or a viewer does: where renames need a closed
// target, no sharing mode lets the run rename onto it, and the backup must stay as it was.
TEST_F(Velloth, ListThatAnotherProgramHoldsOpenIsNeitherBackedUpNorWritten) {
  const DWORD sharing_modes[] = {
      FILE_SHARE_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE,
      FILE_SHARE_READ | FILE_SHARE_DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
  };
  write_file("bell.acm", acm_header(12));
  for (DWORD sharing : sharing_modes) {
    SCOPED_TRACE("sharing " + std::to_string(sharing));
    write_file("sndlist.lst", three_sounds);
    write_file("sndlist.bak", "an older backup");
    HANDLE held =
        CreateFileW(L"sndlist.lst", GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    program_run result = run();
    CloseHandle(held);
    expect_nothing_changed(result);
  }
}

// Another program opens the list just after the run found that nobody had it open, here while
// the run waits for a viewer to let go of the backup: the list's rename is then refused, and the
// earlier backup must be put back.
TEST_F(Velloth, ListThatAnotherProgramOpensLateCostsNoEarlierBackup) {
  write_file("bell.acm", acm_header(12));
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", "an older backup");
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE viewed =
      CreateFileW(L"sndlist.bak", GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewed, INVALID_HANDLE_VALUE);
  std::jthread late_opener([viewed] {
    WIN32_FIND_DATAW found;
    HANDLE search;
    while ((search = FindFirstFileW(L"sndlist.lst.*", &found)) == INVALID_HANDLE_VALUE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FindClose(search);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Refused while the run still has the list open for writing, which a loaded machine can
    // make last longer than the pause.
    HANDLE held;
    while ((held = CreateFileW(L"sndlist.lst", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr)) == INVALID_HANDLE_VALUE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseHandle(viewed);
    // Longer than the run waits for a list to be let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    CloseHandle(held);
  });
  program_run result = run();
  late_opener.join();
  expect_nothing_changed(result);
}

// A run about to replace the list opens it sharing nothing for a moment, to learn that nobody
// else has it open: another run that opens the list then must wait that moment out, not take
// the list as one it may only read.
TEST_F(Velloth, ListThatIsHeldWithNoSharingForAMomentIsWrittenOnceItIsLetGo) {
  write_file("bell.acm", acm_header(12));
  write_file("sndlist.lst", three_sounds);
  HANDLE held = CreateFileW(L"sndlist.lst", DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::jthread letting_go([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    CloseHandle(held);
  });
  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

}  // namespace
