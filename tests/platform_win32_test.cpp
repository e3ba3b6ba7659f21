// Behaviour that only the Windows file services show.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "support/scratch_directory.h"

namespace {

using PlatformWin32 = scratch_directory_test;

TEST_F(PlatformWin32, SearchIgnoresWhatOnlyTheShortNameMatches) {
  write_file("intro.acmbak", "x");
  write_file("long name.acmx", "x");
  WIN32_FIND_DATAA data;
  HANDLE raw = FindFirstFileA("*.acm", &data);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE) << "the system's own search no longer shows the fault";
  FindClose(raw);
  EXPECT_TRUE(find_all(".acm").empty());
}

TEST(ConsoleOfItsOwn, OnlyAConsoleMadeForTheProgramAloneWaitsForEnter) {
  struct {
    const char* started_from;
    unsigned console_processes;
    bool input_is_console;
    bool output_is_console;
    bool waits;
  } cases[] = {
      {"Explorer: a console of its own", 1, true, true, true},
      {"a command prompt or batch file", 2, true, true, false},
      {"its own console, output redirected to a file", 1, true, false, false},
      {"its own console, input from a file", 1, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        console_is_the_programs_alone(c.console_processes, c.input_is_console, c.output_is_console),
        c.waits)
        << c.started_from;
  }
}

}  // namespace
