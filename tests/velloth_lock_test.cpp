// End-to-end cases of the lock that keeps runs apart: a run waits for another that holds the
// list, whichever build either is and whichever directory it was started in, and nothing that
// anyone plants beside the list redirects the lock or stalls a run. They also run against the
// Windows program, under Wine, and there pit it against the Linux one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/end_to_end_posix.h"

namespace fs = std::filesystem;

namespace {

// Two runs that overlap: the second starts while the first stands stalled, its backup's
// temporary file in place, and must wait for it.
struct overlap {
  const char* name;
  std::vector<std::string> first, second;  // the words that start each; empty for the usual
  bool linked_lists = false;  // each runs in a directory of its own, the lists links to one file
};

// A second Wine prefix has a Wine server of its own, which must meet the first one's locks
// through the file system alone. Made once; its server ends when the tests do.
std::string second_wine_prefix_path() { return wine_prefix() + "-second"; }

bool second_wine_prefix_is_ready() {
  static const bool ready = [] {
    // A copy of the first prefix is ready at once; a new one would take Wine seconds to make.
    std::string copy = "cp -a " + wine_prefix() + " " + second_wine_prefix_path();
    if (!fs::exists(second_wine_prefix_path()) && std::system(copy.c_str()) != 0) return false;
    std::string command;
    for (const auto& word : in_another_wine_prefix(second_wine_prefix_path())) {
      if (word.ends_with(".exe")) break;
      command += word + " ";
    }
    // Detached and silent: Wine's services hold the output of the program that starts them.
    std::string start = "setsid -w sh -c 'exec </dev/null >/dev/null 2>&1; env WINEPREFIX=" +
                        second_wine_prefix_path() + " " + wine_server() + " -p60 && " + command +
                        "cmd.exe /c exit'";
    if (std::system(start.c_str()) != 0) return false;
    std::atexit([] {
      std::string stop =
          "env WINEPREFIX=" + second_wine_prefix_path() + " " + wine_server() + " -k";
      // At exit, a server that will not stop is left to its own timeout.
      if (std::system(stop.c_str()) != 0) return;
    });
    return true;
  }();
  return ready;
}

std::vector<overlap> overlaps() {
  std::vector<overlap> cases = {{"the same program", {}, {}},
                                {"two directories whose lists link to one file", {}, {}, true}};
  if (!other_build().empty()) {
    cases.push_back({"the Linux program, then the Windows one", other_build(), {}});
    cases.push_back({"the Windows program, then the Linux one", {}, other_build()});
  }
  if (runs_under_wine() && second_wine_prefix_is_ready()) {
    cases.push_back({"two Wine prefixes", in_another_wine_prefix(second_wine_prefix_path()), {}});
  }
  return cases;
}

TEST_F(Velloth, RunThatWaitsOnAnotherLoadsTheListTheOtherWrote) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<overlap> cases = overlaps();
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const overlap& c = cases[row];
    SCOPED_TRACE(c.name);
    fs::path first_directory = scratch / std::to_string(row) / "first";
    fs::path second_directory =
        c.linked_lists ? scratch / std::to_string(row) / "second" : first_directory;
    fs::path list =
        c.linked_lists ? first_directory / "../shared.lst" : first_directory / "sndlist.lst";
    for (const auto& directory : {first_directory, second_directory}) {
      fs::create_directories(directory);
      write_file(directory / "bell.acm", acm_header(12));
      if (c.linked_lists) fs::create_symlink("../shared.lst", directory / "sndlist.lst");
    }
    write_file(list, three_sounds);

    // The first run stalls three seconds at its first sync, while its temporary backup stands:
    // long enough for a second run, Wine's start-up included, to say that it waits.
    fs::current_path(first_directory);
    started_program first =
        start_velloth({.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e",
                                          "inject=fsync,fdatasync:delay_enter=3000000:when=1"},
                       .program = c.first});
    ASSERT_TRUE(reaches_temporary_file(first, "sndlist.bak")) << "the first run ended early";
    // A sound that is gone again before the first run goes on: the second run must not see it,
    // and must keep what the first one wrote.
    fs::current_path(second_directory);
    write_file("gong.acm", acm_header(7));
    started_program second = start_velloth({.program = c.second});
    std::string output;
    while (output_so_far(second, output) && !output.ends_with(waiting)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::remove("gong.acm");

    program_run first_run = wait_for(first);
    program_run second_run = wait_for(second);
    EXPECT_EQ(first_run.output, updated);
    EXPECT_EQ(second_run.output, banner + waiting + loaded + "1 record(s) updated.\n");
    EXPECT_EQ(read_file(list), four_sounds);
    // The second run found the list in step, and wrote nothing.
    EXPECT_EQ(read_file("sndlist.bak"), c.linked_lists ? "<missing>" : three_sounds);
    EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
  }
}

// Where the list is closed for its replacement (Windows without POSIX renames; SMB shares), a run
// that has already waited more than five seconds meets the replacement only in that moment: it
// waits for it, or, once the replacing run has stood still there five seconds, goes on, and that
// run must then not rename over what it wrote. Either way no record is lost.
TEST_F(Velloth, RunThatHasWaitedLongMeetingAReplacementAtTheEndLosesNoRecord) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  // The first run stands still 5.5 seconds at its first sync, holding the list, and as long at
  // its third, the backup's after its rename: Wine's server renames, out of strace's reach.
  started_program first =
      start_velloth({.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e",
                                        "inject=fsync,fdatasync:delay_enter=5500000:when=1..3+2"}});
  ASSERT_TRUE(reaches_temporary_file(first, "sndlist.bak")) << "the first run ended early";
  write_file("gong.acm", acm_header(7));
  started_program second = start_velloth({});
  program_run first_run = wait_for(first);
  program_run second_run = wait_for(second);
  EXPECT_TRUE(first_run.output == updated || first_run.output == banner + loaded + write_refused)
      << first_run.output;
  EXPECT_EQ(second_run.output, banner + waiting + loaded + "2 record(s) updated.\n");
  EXPECT_EQ(listed_names("sndlist.lst"),
            (std::set<std::string>{"bell.acm", "door.acm", "gong.acm", "INTRO.acm", "wind.acm"}))
      << first_run.output << second_run.output;
  EXPECT_EQ(left_behind({"bell.acm", "gong.acm", "sndlist.lst", "sndlist.bak"}),
            std::vector<std::string>{});
}

TEST_F(Velloth, OverlappingRunsLoseNoRecordAndLeaveWholeFiles) {
  const int rounds = runs_under_wine() ? 5 : 25;
  write_file("sndlist.lst", three_sounds);
  std::set<std::string> ever_listed = listed_names("sndlist.lst");
  std::set<std::string> expected = {"sndlist.lst", "sndlist.bak"};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string before = "r" + std::to_string(round) + "a.acm";
    std::string during = "r" + std::to_string(round) + "b.acm";
    write_file(before, acm_header(1));
    std::vector<started_program> runs;
    for (int i = 0; i < 8; ++i) {
      // Where both builds are here, every other run is the other one.
      runs.push_back(
          start_velloth({.program = i % 2 == 1 ? other_build() : std::vector<std::string>{}}));
      if (i == 3) write_file(during, acm_header(2));
    }
    for (auto& started : runs) {
      program_run result = wait_for(started);
      EXPECT_EQ(result.exit_status, 0) << result.output;
    }
    expected.insert({before, during});
    ever_listed.insert(before);
    std::set<std::string> listed = listed_names("sndlist.lst");
    for (const auto& name : ever_listed) EXPECT_TRUE(listed.contains(name)) << name << " lost";
    ever_listed.insert(listed.begin(), listed.end());
    listed_names("sndlist.bak");
    EXPECT_EQ(left_behind(expected), std::vector<std::string>{});
  }
}

// What a user or another program may plant beside the list: at the name under which the
// program once kept its lock, and at names like those of its temporary files.
struct planted {
  const char* name;
  const char* at;
  std::function<void(const char*)> plant;  // "../outside" is a file outside the directory
};

const planted planted_things[] = {
    {"link to a file outside, at the old lock's name", "sndlist.lst.velloth-lock",
     [](const char* at) { fs::create_symlink("../outside", at); }},
    {"directory at the old lock's name", "sndlist.lst.velloth-lock",
     [](const char* at) { fs::create_directory(at); }},
    {"read-only file at the old lock's name", "sndlist.lst.velloth-lock",
     [](const char* at) {
       write_file(at, "someone's");
       fs::permissions(at, fs::perms(0444));
     }},
    {"link to a file outside, named like a backup's leftover", "sndlist.bak.velloth-AAAAAA",
     [](const char* at) { fs::create_symlink("../outside", at); }},
    {"link to a file outside, named like a list's leftover", "sndlist.lst.velloth-AAAAAA",
     [](const char* at) { fs::create_symlink("../outside", at); }},
    {"directory named like a list's leftover", "sndlist.lst.velloth-BBBBBB",
     [](const char* at) { fs::create_directory(at); }},
};

TEST_F(Velloth, NothingPlantedBesideTheListRedirectsOrStallsARun) {
  for (const auto& thing : planted_things) {
    SCOPED_TRACE(thing.name);
    fs::path row = scratch / std::to_string(&thing - planted_things);
    fs::create_directories(row / "sounds");
    fs::current_path(row / "sounds");
    write_file("../outside", "a file outside the sound directory");
    write_file("sndlist.lst", three_sounds);
    write_file("bell.acm", acm_header(12));
    thing.plant(thing.at);

    for (int run_number = 0; run_number < 2; ++run_number) {
      started_program started = start_velloth();
      program_run result = wait_at_most(started, 30);
      EXPECT_EQ(result.output, updated);
      EXPECT_EQ(result.exit_status, 0);
    }
    EXPECT_EQ(read_file("../outside"), "a file outside the sound directory");
    EXPECT_TRUE(fs::exists(fs::symlink_status(thing.at)));
    EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
  }
}

TEST_F(Velloth, LeftoverThatSomeoneHoldsLockedKeepsARunWaitingOnlyAMoment) {
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  // Named like a list's temporary file, and locked as a run locks one while it replaces the
  // list; but no run is replacing it.
  write_file("sndlist.lst.velloth-AAAAAA", "someone's");
  int planted = open("sndlist.lst.velloth-AAAAAA", O_RDONLY);
  ASSERT_GE(planted, 0);
  ASSERT_TRUE(lock_the_runs_byte(planted, F_RDLCK));

  started_program started = start_velloth();
  // A sound that comes while the run waits is registered: what the run saw of the directory
  // before it waited is no longer what is there.
  std::string output;
  while (output_so_far(started, output) && !output.ends_with(waiting)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  write_file("gong.acm", acm_header(7));
  program_run result = wait_at_most(started, 30);
  close(planted);
  EXPECT_EQ(result.output, banner + waiting + loaded + "2 record(s) updated.\n");
  EXPECT_EQ(listed_names("sndlist.lst"),
            (std::set<std::string>{"bell.acm", "door.acm", "gong.acm", "INTRO.acm", "wind.acm"}));
  EXPECT_EQ(read_file("sndlist.lst.velloth-AAAAAA"), "someone's");
}

// The directory may hold a million entries: the look for what killed runs left beside the list
// and the search for sounds are one read of it.
TEST_F(Velloth, LeftoversAndSoundsAreFoundInOneReadOfTheDirectory) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  if (runs_under_wine()) GTEST_SKIP() << "the Windows build searches for sounds with a pattern";
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  write_file("sndlist.lst.velloth-BBBBBB", "a killed run's");
  write_file("sndlist.bak.velloth-CCCCCC", "a killed run's");
  fs::path log = scratch.parent_path() / (scratch.filename().string() + ".calls");
  program_run result =
      run({.command_prefix = {"strace", "-f", "-o", log.string(), "-e", "trace=getdents64"}});
  EXPECT_EQ(result.output, updated);
  EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
  int reads_with_entries = 0;
  std::ifstream calls(log);
  for (std::string line; std::getline(calls, line);) {
    if (std::regex_search(line, std::regex(R"(getdents64\(.*\) += [1-9])"))) ++reads_with_entries;
  }
  fs::remove(log);
  EXPECT_EQ(reads_with_entries, 1);
}

// The how-manieth fcntl call of a run is its lock, as strace counts them.
int fcntl_call_that_locks() {
  int call = 0;
  for (const std::string& line :
       calls_of_a_trial_run("fcntl", [] { write_file("sndlist.lst", "0"); })) {
    if (line.find("fcntl(") == std::string::npos) continue;
    ++call;
    if (line.find("F_OFD_SETLK,") != std::string::npos) break;
  }
  return call;
}

TEST_F(Velloth, ListOnAFileSystemWithoutRecordLocksIsReadButNeverWritten) {
  run_conditions without_locks;
  if (std::string why = injecting_at(without_locks, "fcntl:error=ENOLCK", fcntl_call_that_locks);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", older_backup);

  program_run unchanged = run(without_locks);
  EXPECT_EQ(unchanged.output, banner + loaded + "No changes have been made.\n");
  EXPECT_EQ(unchanged.exit_status, 0);

  write_file("bell.acm", acm_header(12));
  program_run refused = run(without_locks);
  EXPECT_EQ(refused.output, banner + loaded +
                                "Cannot lock sound list file `sndlist.lst': its file system has no "
                                "record locks.\n" +
                                failed);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), older_backup);
  EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
}

}  // namespace
