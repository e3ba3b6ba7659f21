// End-to-end cases that need POSIX control: failing and full disks, signals, overlapping runs,
// links and special files. They also run against the Windows program, under Wine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "sound_list/sound_list_file.h"
#include "support/end_to_end.h"
#include "support/run_program_posix.h"

namespace fs = std::filesystem;

namespace {

// three_sounds once bell.acm has been registered.
const std::string four_sounds =
    crlf_lines({"4", "bell.acm", "24", "8", "2", "door.acm", "1000", "520", "4", "INTRO.acm", "600",
                "214", "6", "wind.acm", "90", "53", "8"});

const std::string older_backup = "an older backup";
const std::string updated = banner + loaded + "1 record(s) updated.\n";
const std::string missing_list = banner + "Cannot locate sound list file `sndlist.lst'.\n" + failed;
const std::string write_refused = "Cannot write sound list file `sndlist.lst'.\n" + failed;
const std::string backup_refused = "Cannot create backup file `sndlist.bak'.\n" + failed;
const std::string waiting = "Waiting for another run in this directory to finish...\n";
const int killed = 128 + SIGKILL;

bool names_a_sound_file(const std::string& name) {
  std::string key = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == ".acm";
}

// The names in the working directory that are not in `expected`: what a run left behind.
std::vector<std::string> left_behind(const std::set<std::string>& expected) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (!expected.contains(name) && !name.starts_with("filler")) names.push_back(name);
  }
  return names;
}

bool is_regular_file_itself(const char* name) {
  struct stat status;
  return lstat(name, &status) == 0 && S_ISREG(status.st_mode);
}

// Returns why strace cannot inject faults here, or "" when it can.
std::string why_strace_cannot_inject() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers make system calls of their own, which shifts the counted calls, and their
  // leak check cannot run under ptrace.
  return "strace cannot inject faults into a sanitizer build";
#endif
  if (std::system("strace -o /dev/null -e inject=write:error=EIO:when=99 true 2>/dev/null") != 0) {
    return "strace cannot trace here";
  }
  return "";
}

// Arranges a run under strace with `injection`, e.g. "write:error=ENOSPC:when=2".
std::function<std::string(run_conditions&)> injecting(std::string injection) {
  return [injection](run_conditions& c) {
    // Wine makes system calls of its own, so the program's nth call is not strace's nth.
    static const std::string unavailable =
        runs_under_wine() ? "strace counts Wine's own calls too" : why_strace_cannot_inject();
    c = {.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + injection}};
    return unavailable;
  };
}

// Mounts a 64 KiB tmpfs on the working directory, private to this test process, lays out the
// list, a sound and, if `older_backup`, the backup of an earlier run, and fills the rest so
// that only `free_pages` pages of 4 KiB stay free.
std::string fill_small_tmpfs(std::size_t free_pages, bool with_older_backup) {
  // Wine's server opens files for the program, and lives outside any namespace of this
  // test's: under Wine the mount is the machine's own, and TearDown removes it.
  static bool private_mounts =
      runs_under_wine() || (unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  if (!private_mounts) return "no private mount namespace here";
  fs::path here = fs::current_path();
  if (mount("tmpfs", here.c_str(), "tmpfs", 0, "size=64k") != 0) return "cannot mount a tmpfs";
  fs::current_path(here);  // enter the new file system
  write_file("sndlist.lst", three_sounds);
  if (with_older_backup) write_file("sndlist.bak", older_backup);
  write_file("bell.acm", acm_header(12));
  std::vector<std::string> fillers;
  for (bool room = true; room;) {
    fillers.push_back("filler" + std::to_string(fillers.size()));
    std::ofstream out(fillers.back(), std::ios::binary);
    room = static_cast<bool>(out.write(std::string(4096, 'f').data(), 4096).flush());
  }
  fs::remove(fillers.back());  // the one that did not fit
  fillers.pop_back();
  for (std::size_t i = 0; i < free_pages; ++i, fillers.pop_back()) fs::remove(fillers.back());
  return "";
}

// What a failed or interrupted run may leave: each file old or completely new.
enum class outcome { old, fresh };

struct disk_fault {
  const char* name;
  // Lays out the fault and the conditions of the run; returns why it cannot be laid out here.
  std::function<std::string(run_conditions&)> arrange;
  int exit_status;
  std::string output_end;  // a killed run has flushed nothing
  outcome list;
  outcome backup;
};

// The backup is written and renamed first (write 1, fsync 1, rename 1), then the list (write 2,
// fsync 2, rename 2), then the directory is synced (fsync 3).
const disk_fault disk_faults[] = {
    {"backup is a directory",
     [](run_conditions&) {
       fs::remove("sndlist.bak");
       fs::create_directory("sndlist.bak");
       return std::string();
     },
     1, backup_refused, outcome::old, outcome::old},
    {"disk fills while copying the backup",
     [](run_conditions&) { return fill_small_tmpfs(0, true); }, 1, backup_refused, outcome::old,
     outcome::old},
    {"file-size limit cuts the backup's write short, then EFBIG",
     [](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size() - 1, .ignore_file_size_signal = true};
       return std::string();
     },
     1, backup_refused, outcome::old, outcome::old},
    {"backup write fails", injecting("write:error=ENOSPC:when=1"), 1, backup_refused, outcome::old,
     outcome::old},
    {"backup rename fails", injecting("rename:error=EIO:when=1"), 1, backup_refused, outcome::old,
     outcome::old},
    {"file-size limit cuts the list's write short, then EFBIG",
     [](run_conditions& c) {
       // The backup, as long as the old list, still fits; the longer new list does not.
       c = {.file_size_limit = three_sounds.size(), .ignore_file_size_signal = true};
       return std::string();
     },
     1, write_refused, outcome::old, outcome::fresh},
    // The backup takes the one free page; replacing no earlier one, it frees none for the list.
    {"disk full while writing the list", [](run_conditions&) { return fill_small_tmpfs(1, false); },
     1, write_refused, outcome::old, outcome::fresh},
    {"list write fails", injecting("write:error=ENOSPC:when=2"), 1, write_refused, outcome::old,
     outcome::fresh},
    {"list fsync fails", injecting("fsync:error=EIO:when=2"), 1, write_refused, outcome::old,
     outcome::fresh},
    {"list rename fails", injecting("rename:error=EIO:when=2"), 1, write_refused, outcome::old,
     outcome::fresh},
    {"killed by the file-size limit while copying the backup",
     [](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size() - 1};
       return std::string();
     },
     128 + SIGXFSZ, "", outcome::old, outcome::old},
    {"killed by the file-size limit while writing the list",
     [](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size()};
       return std::string();
     },
     128 + SIGXFSZ, "", outcome::old, outcome::fresh},
    {"killed while copying the backup", injecting("write:signal=SIGKILL:when=1"), killed, "",
     outcome::old, outcome::old},
    {"killed before the backup's rename", injecting("rename:signal=SIGKILL:when=1"), killed, "",
     outcome::old, outcome::old},
    {"killed while writing the list", injecting("write:signal=SIGKILL:when=2"), killed, "",
     outcome::old, outcome::fresh},
    {"killed before the list's rename", injecting("rename:signal=SIGKILL:when=2"), killed, "",
     outcome::old, outcome::fresh},
    {"killed after the rename", injecting("fsync:signal=SIGKILL:when=3"), killed, "",
     outcome::fresh, outcome::fresh},
};

class DiskFault : public Velloth {
 protected:
  void TearDown() override {
    for (const auto& row : rows) umount2(row.c_str(), MNT_DETACH);
    Velloth::TearDown();
  }

  // Each row runs in a fresh directory of its own.
  void enter_row() {
    rows.push_back(scratch / ("row" + std::to_string(rows.size())));
    fs::create_directory(rows.back());
    fs::current_path(rows.back());
  }

  std::vector<fs::path> rows;
};

TEST_F(DiskFault, ListAndBackupAreOldOrCompletelyNewAndTheNextRunWorks) {
  std::vector<std::string> skipped;
  for (const auto& fault : disk_faults) {
    SCOPED_TRACE(fault.name);
    enter_row();
    write_file("sndlist.lst", three_sounds);
    write_file("sndlist.bak", older_backup);
    write_file("bell.acm", acm_header(12));
    run_conditions conditions;
    if (std::string why = fault.arrange(conditions); !why.empty()) {
      skipped.push_back(std::string(fault.name) + ": " + why);
      continue;
    }

    program_run faulty = run(conditions);
    EXPECT_EQ(faulty.exit_status, fault.exit_status) << faulty.output;
    if (fault.output_end.empty()) {
      EXPECT_EQ(faulty.output, "");
    } else {
      EXPECT_TRUE(faulty.output.ends_with(fault.output_end)) << faulty.output;
    }
    EXPECT_EQ(read_file("sndlist.lst"), fault.list == outcome::fresh ? four_sounds : three_sounds);
    if (fs::is_regular_file("sndlist.bak")) {
      EXPECT_EQ(read_file("sndlist.bak"),
                fault.backup == outcome::fresh ? three_sounds : older_backup);
    }

    bool was_killed = fault.exit_status >= 128;
    for (const auto& name : left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"})) {
      EXPECT_TRUE(was_killed) << "left behind: " << name;
      EXPECT_FALSE(names_a_sound_file(name)) << "left behind: " << name;
    }
    if (!was_killed) continue;
    program_run next = run();
    EXPECT_EQ(next.output, updated);
    EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
    EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
  }
  for (const auto& why : skipped) std::cout << "[ SKIPPED  ] " << why << "\n";
  if (skipped.size() == std::size(disk_faults)) GTEST_SKIP();
}

// Gives a started run `seconds` to end, then ends it, so that a run that blocks fails the test
// instead of hanging it.
program_run wait_at_most(started_program& started, int seconds) {
  for (int tenths = 0; tenths < seconds * 10; ++tenths) {
    if (has_ended(started)) return wait_for(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(started.pid, SIGKILL);
  ADD_FAILURE() << "the run was still going after " << seconds << " s";
  return wait_for(started);
}

// Something a user or another program left where the backup goes.
struct backup_obstacle {
  const char* name;
  std::function<void()> lay_out;  // in the row's directory; "../outside" is outside it
  bool binding_permissions;       // the row needs a user whom permission bits bind
  bool refused;                   // the run stops with the backup message
  bool writable_directory = true;
  bool refused_under_wine = refused;  // Wine will not rename a file onto a FIFO
};

const backup_obstacle backup_obstacles[] = {
    {"hard link to the list", [] { fs::create_hard_link("sndlist.lst", "sndlist.bak"); }, false,
     false},
    {"symbolic link to the list", [] { fs::create_symlink("sndlist.lst", "sndlist.bak"); }, false,
     false},
    {"symbolic link out of the directory", [] { fs::create_symlink("../outside", "sndlist.bak"); },
     false, false},
    {"dangling symbolic link", [] { fs::create_symlink("../nowhere", "sndlist.bak"); }, false,
     false},
    {"FIFO", [] { ASSERT_EQ(mkfifo("sndlist.bak", 0666), 0); }, false, false, true, true},
    {"directory", [] { fs::create_directory("sndlist.bak"); }, false, true},
    {"read-only earlier backup",
     [] {
       write_file("sndlist.bak", older_backup);
       fs::permissions("sndlist.bak", fs::perms(0444));
     },
     true, true},
    {"earlier backup in a directory the user may not write",
     [] {
       write_file("sndlist.bak", older_backup);
       fs::permissions("sndlist.bak", fs::perms(0666));
       fs::permissions(".", fs::perms(0555));
     },
     true, true, false},
};

TEST_F(DiskFault, BackupReplacesWhatStandsInItsPlaceAndWritesNothingElse) {
  for (const auto& obstacle : backup_obstacles) {
    SCOPED_TRACE(obstacle.name);
    enter_row();
    write_file("../outside", "a file outside the sound directory");
    fs::remove("../nowhere");
    write_file("sndlist.lst", three_sounds);
    write_file("bell.acm", acm_header(12));
    // A user whom permissions bind must still be able to write the list and the directory.
    fs::permissions("sndlist.lst", fs::perms(0666));
    fs::permissions(".", fs::perms(0777));
    obstacle.lay_out();
    std::string before = fs::is_regular_file("sndlist.bak") ? read_file("sndlist.bak") : "";
    std::optional<run_conditions> as_user = run_conditions{};
    if (obstacle.binding_permissions) {
      // Wine as root writes into any directory; only the read-only attribute binds it.
      as_user =
          runs_under_wine() && !obstacle.writable_directory ? std::nullopt : unprivileged_run();
      if (!as_user) {
        std::cout << "[ SKIPPED  ] " << obstacle.name << ": permission bits do not bind here\n";
        fs::permissions(".", fs::perms(0777));
        continue;
      }
    }

    // Opening a FIFO to write it would wait for a reader for ever.
    started_program started = start_velloth(*as_user);
    program_run result = wait_at_most(started, 30);
    fs::permissions(".", fs::perms(0777));
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(read_file("../outside"), "a file outside the sound directory");
    EXPECT_FALSE(fs::exists(fs::symlink_status("../nowhere")));
    EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
    if (runs_under_wine() ? obstacle.refused_under_wine : obstacle.refused) {
      EXPECT_EQ(result.output, banner + loaded + backup_refused);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
      if (!before.empty()) {
        EXPECT_EQ(read_file("sndlist.bak"), before);
      }
      continue;
    }
    EXPECT_EQ(result.output, updated);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
    // Reading anything else there, a FIFO say, could block the test.
    if (!is_regular_file_itself("sndlist.bak")) {
      ADD_FAILURE() << "the backup is not a regular file";
      continue;
    }
    EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  }
}

TEST_F(Velloth, ListThatIsNotARegularFileCountsAsMissingAndNeverBlocks) {
  struct {
    const char* name;
    std::function<void()> lay_out;
  } lists[] = {
      {"FIFO", [] { ASSERT_EQ(mkfifo("sndlist.lst", 0644), 0); }},
      {"socket",
       [] {
         int listening = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, "sndlist.lst");
         ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(listening);
       }},
      {"directory", [] { fs::create_directory("sndlist.lst"); }},
  };
  write_file("bell.acm", acm_header(12));
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    fs::remove("sndlist.lst");
    list.lay_out();
    started_program started = start_velloth();
    program_run result = wait_at_most(started, 30);
    EXPECT_EQ(result.output, missing_list);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(directory_listing(), "bell.acm sndlist.lst");
  }
}

// The names of the records in the list file `name`; fails the test where it does not parse.
std::set<std::string> listed_names(const char* name) {
  sound_table table;
  testing::internal::CaptureStdout();
  try {
    read_sound_list(read_file(name), table);
  } catch (...) {
    ADD_FAILURE() << name << " does not parse";
  }
  testing::internal::GetCapturedStdout();  // a damage report, if any
  std::set<std::string> names;
  for (const auto& [key, record] : table) names.insert(record.display_name);
  return names;
}

// A temporary file for the list or the backup, as this program or an earlier one names it:
// the file's name, a dot and more, ending in six letters or digits.
bool is_temporary_file_of(const std::string& name, std::string_view file) {
  if (!name.starts_with(std::string(file) + ".") || name.size() < file.size() + 7) return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool holds_temporary_file(std::string_view file) {
  for (const auto& entry : fs::directory_iterator(".")) {
    if (is_temporary_file_of(entry.path().filename().string(), file)) return true;
  }
  return false;
}

TEST_F(Velloth, RunThatWaitsOnAnotherLoadsTheListTheOtherWrote) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  // The first run stalls at each sync, while its temporary files stand.
  started_program first =
      start_velloth({.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e",
                                        "inject=fsync,fdatasync:delay_enter=2000000"}});
  while (!holds_temporary_file("sndlist.lst") && !holds_temporary_file("sndlist.bak")) {
    ASSERT_FALSE(has_ended(first)) << "the first run ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The second run finds a sound that is gone again before the first run goes on.
  write_file("gong.acm", acm_header(7));
  started_program second = start_velloth();
  std::string output;
  while (output_so_far(second, output) && !output.ends_with(waiting)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::set<std::string> written = listed_names("sndlist.lst");
  fs::remove("gong.acm");

  program_run first_run = wait_for(first);
  program_run second_run = wait_for(second);
  EXPECT_EQ(first_run.output, updated);
  EXPECT_EQ(second_run.output, banner + waiting + loaded + "1 record(s) updated.\n");
  std::set<std::string> final_names = listed_names("sndlist.lst");
  for (const auto& name : written) EXPECT_TRUE(final_names.contains(name)) << name << " was lost";
  EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), four_sounds);
  EXPECT_EQ(left_behind({"bell.acm", "sndlist.lst", "sndlist.bak"}), std::vector<std::string>{});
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
      runs.push_back(start_velloth());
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

// A list of `count` records, with bell.acm among them when `with_bell`: the list before and
// after a run that registers bell.acm.
std::string long_list(int count, bool with_bell) {
  std::string list = std::to_string(count + (with_bell ? 1 : 0)) + "\r\n";
  int sequence = 2;
  auto add = [&](const std::string& name, const char* sizes) {
    list += name + "\r\n" + sizes + std::to_string(sequence) + "\r\n";
    sequence += 2;
  };
  if (with_bell) add("bell.acm", "24\r\n8\r\n");
  char name[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "s%06d.acm", i);
    add(name, "600\r\n214\r\n");
  }
  return list;
}

// A moment of a run on a long list, seen from outside; false while it has not come.
struct moment {
  const char* name;
  std::function<bool(ino_t list_before)> has_come;
};

const moment moments[] = {
    {"while the backup is written", [](ino_t) { return holds_temporary_file("sndlist.bak"); }},
    {"while the list is written", [](ino_t) { return holds_temporary_file("sndlist.lst"); }},
    {"right after the list is replaced",
     [](ino_t list_before) {
       struct stat status;
       return stat("sndlist.lst", &status) == 0 && status.st_ino != list_before;
     }},
};

TEST_F(DiskFault, InterruptedRunLeavesWholeFilesAndNoTemporaryFile) {
  const std::string old_list = long_list(200'000, false);
  const std::string new_list = long_list(200'000, true);
  const std::set<std::string> names = {"bell.acm", "sndlist.lst", "sndlist.bak"};
  int missed = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    // The Windows program handles only Ctrl-C, which Wine makes of SIGINT, and ends with the
    // status that Windows gives it (0xC000013A; its low byte is what Wine returns).
    bool handled = signal_number != SIGKILL && (!runs_under_wine() || signal_number == SIGINT);
    int status = runs_under_wine() && signal_number == SIGINT ? 0x3A : 128 + signal_number;
    for (const auto& at : moments) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + " " + at.name);
      enter_row();
      write_file("sndlist.lst", old_list);
      write_file("sndlist.bak", older_backup);
      write_file("bell.acm", acm_header(12));
      struct stat list_before;
      ASSERT_EQ(stat("sndlist.lst", &list_before), 0);

      started_program started = start_velloth();
      bool reached = false;
      while (!(reached = at.has_come(list_before.st_ino)) && !has_ended(started)) {
      }
      if (reached) kill(started.pid, signal_number);
      program_run interrupted = wait_for(started);
      if (!reached || interrupted.exit_status == 0) {
        ++missed;  // the run ended before the moment could be seen
        EXPECT_EQ(interrupted.output, updated);
      } else {
        EXPECT_EQ(interrupted.exit_status, status);
      }
      std::string list = read_file("sndlist.lst");
      EXPECT_TRUE(list == old_list || list == new_list) << "the list is cut or spliced";
      std::string backup = read_file("sndlist.bak");
      EXPECT_TRUE(backup == older_backup || backup == old_list) << "the backup is cut or spliced";
      if (handled) {
        EXPECT_EQ(left_behind(names), std::vector<std::string>{});
      }

      program_run next = run();
      EXPECT_EQ(next.output, updated);
      EXPECT_EQ(read_file("sndlist.lst"), new_list);
      EXPECT_EQ(left_behind(names), std::vector<std::string>{});
    }
  }
  if (missed > 0) std::cout << "[   NOTE   ] " << missed << " runs ended before their moment\n";
}

TEST_F(Velloth, ReportThatCannotBeWrittenIsNoSuccess) {
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  program_run result = run({.command_prefix = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), four_sounds) << "the work is still done";
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

TEST_F(Velloth, ListReachedThroughALinkIsRewrittenAtItsTargetWithItsModeAndOwner) {
  if (runs_under_wine()) GTEST_SKIP() << "Windows replaces a link itself, as any file";
  fs::create_directory("lists");
  write_file("lists/sounds.lst", three_sounds);
  fs::permissions("lists/sounds.lst", fs::perms(0640));
  bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown("lists/sounds.lst", 1234, 5678), 0);
  }
  fs::create_symlink("lists/sounds.lst", "sndlist.lst");
  write_file("bell.acm", acm_header(12));

  program_run result = run();
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_TRUE(fs::is_symlink("sndlist.lst"));
  EXPECT_EQ(read_file("lists/sounds.lst"), four_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  struct stat status;
  ASSERT_EQ(stat("lists/sounds.lst", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (as_root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator("lists"), fs::directory_iterator()), 1);
}

TEST_F(Velloth, SpecialFilesNamedLikeSoundsDoNotStopTheRun) {
  if (runs_under_wine()) GTEST_SKIP() << "Windows has no FIFOs, sockets or permission bits";
  write_file("sndlist.lst", "0");
  write_file("bell.acm", acm_header(12));
  ASSERT_EQ(mkfifo("pipe.acm", 0644), 0);  // opening it would block the run
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "socket.acm");
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("nowhere.acm", "dangling.acm");
  fs::create_directory("folder");
  write_file("folder/inner.acm", acm_header(1));
  fs::create_directory_symlink("folder", "linked.acm");
  write_file("secret.acm", acm_header(2));
  fs::permissions("secret.acm", fs::perms::none);
  // The run must be able to write the list and its backup as whoever it runs as.
  fs::permissions("sndlist.lst", fs::perms(0666));
  fs::permissions(scratch, fs::perms(0777));
  std::optional<run_conditions> unprivileged = unprivileged_run();
  if (!unprivileged) GTEST_SKIP() << "cannot run the program as a user that permissions bind";
  std::string can_read = "test -r secret.acm";
  for (auto word = unprivileged->command_prefix.rbegin();
       word != unprivileged->command_prefix.rend(); ++word) {
    can_read = *word + " " + can_read;
  }
  ASSERT_NE(std::system(can_read.c_str()), 0) << "secret.acm is readable to the program's user";

  program_run result = run(*unprivileged);
  close(listening);
  EXPECT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file("sndlist.lst"), crlf_lines({"1", "bell.acm", "24", "8", "2"}));
}

}  // namespace
