// Behaviour that only the Windows file services show.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/scan_services.h"
#include "support/scratch_directory.h"

namespace {

using PlatformWin32 = scratch_directory_test;

TEST_F(PlatformWin32, SearchIgnoresWhatOnlyTheShortNameMatches) {
  write_file("intro.acmbak", "x");
  write_file("long name.acmx", "x");
  WIN32_FIND_DATAA data;
  // The system matches the pattern against 8.3 short names as well, and intro.acmbak can have one
  // that ends in .ACM. The search can therefore succeed although neither long name ends in .acm.
  HANDLE raw = FindFirstFileA("*.acm", &data);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE) << "the system's own search no longer shows the fault";
  FindClose(raw);
  EXPECT_TRUE(find_all(".acm").empty());
}

}  // namespace
