// End-to-end cases of folders large enough that the scan probes and merges on threads: every
// run ends, in its own time, with the same list. They also run against the Windows program,
// under Wine, whose threads wait through another library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/end_to_end_posix.h"

namespace fs = std::filesystem;

namespace {

std::string sound_name(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "s%06d.acm", number);
  return name;
}

// Lays out `sounds` sound files of 8 to 10 bytes and returns the list that a run writes for
// them, whose keys sort as the zero-padded names do.
std::string lay_out_sounds(int sounds) {
  std::string list = std::to_string(sounds) + "\r\n";
  for (int number = 0; number < sounds; ++number) {
    std::string bytes = acm_header(static_cast<std::uint32_t>(number)) +
                        std::string(static_cast<std::size_t>(number % 3), 'x');
    write_file(sound_name(number), bytes);
    list += sound_name(number) + "\r\n" + std::to_string(2 * number) + "\r\n" +
            std::to_string(bytes.size()) + "\r\n" + std::to_string(2 * number + 2) + "\r\n";
  }
  return list;
}

}  // namespace

TEST_F(Velloth, EveryRunInALargeFolderEndsWithTheSameList) {
  struct folder {
    int sounds;
    int runs;
    int seconds;  // for one run, far beyond what one takes under Wine
  };
  for (folder f : {folder{20'000, 8, 90}, folder{100'000, 2, 240}}) {
    SCOPED_TRACE(std::to_string(f.sounds) + " sounds");
    fs::path here = scratch / std::to_string(f.sounds);
    fs::create_directory(here);
    fs::current_path(here);
    std::string expected = lay_out_sounds(f.sounds);
    write_file("sndlist.lst", "0\r\n");
    for (int run = 0; run < f.runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      started_program started = start_velloth();
      program_run result = wait_at_most(started, f.seconds);
      ASSERT_EQ(result.exit_status, 0) << result.output;
      EXPECT_EQ(result.output,
                banner + loaded + std::to_string(f.sounds) + " record(s) updated.\n");
      ASSERT_EQ(read_file("sndlist.lst"), expected);
    }
    fs::current_path(scratch);
    fs::remove_all(here);
  }
}
