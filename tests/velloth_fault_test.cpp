// End-to-end cases of failing and full disks, and of interrupted runs: the list and the backup
// are afterwards either the old ones or the complete new ones. They also run against the
// Windows program, under Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/files.h"
#include "support/end_to_end_posix.h"

namespace fs = std::filesystem;

namespace {

// Mounts a 64 KiB tmpfs on the working directory, private to this test process, lays out the
// list, a sound and, if `with_older_backup`, the backup of an earlier run, and fills the rest so
// that only `free_pages` pages of 4 KiB stay free.
std::string fill_small_tmpfs(std::size_t free_pages, bool with_older_backup) {
  if (std::string why = mount_here("tmpfs", "size=64k"); !why.empty()) return why;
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
  std::string output_end;  // a killed run has flushed what came before the save
  outcome list;
  outcome backup;
};

// What a row whose sync this file system does not make says instead of why it cannot run.
constexpr std::string_view not_made_here = "this file system needs no such sync";

// The syncs of a save, in their order: both temporary files, the backup's, then the list's;
// then after each rename its folder and, where that folder's flush does not carry the renamed
// file's entry (FAT, and any file system the program does not know), the file again.
enum class sync_of {
  backup_copy,
  new_list,
  backup_folder,
  renamed_backup,
  list_folder,
  renamed_list
};

// Injects `action` into the run's sync of `which`.
std::function<std::string(run_conditions&)> injecting_sync(sync_of which, std::string action) {
  return [which, action](run_conditions& c) {
    open_folder here = open_working_folder();
    bool files_synced = !folder_flush_suffices(*here);
    int when = 0;
    for (sync_of step : {sync_of::backup_copy, sync_of::new_list, sync_of::backup_folder,
                         sync_of::renamed_backup, sync_of::list_folder, sync_of::renamed_list}) {
      bool made =
          files_synced || (step != sync_of::renamed_backup && step != sync_of::renamed_list);
      if (made) ++when;
      if (step != which) continue;
      if (!made) return std::string(not_made_here);
      return injecting("fsync:" + action + ":when=" + std::to_string(when))(c);
    }
    return std::string(not_made_here);
  };
}

// A row for the backup that is a second name of the list, which the Windows program never makes.
std::function<std::string(run_conditions&)> linking(
    std::function<std::string(run_conditions&)> arrange) {
  return [arrange](run_conditions& c) {
    if (runs_under_wine()) return std::string("the Windows program copies the backup");
    return arrange(c);
  };
}

// The banner and the load report are written out before the save (writes 1 and 2). Both
// temporary files are made and synced first: the backup's, written where it is a copy (write
// 3), then the list's (write 4, or 3 where the backup is a second name); then the backup is
// renamed (renameat 1) and synced, then the list (renameat 2). So a list that cannot be written
// leaves the earlier backup as it was, and one that cannot be renamed puts it back.
const disk_fault disk_faults[] = {
    {"disk fills while copying the backup",
     copying([](run_conditions&) { return fill_small_tmpfs(0, true); }), 1, backup_refused,
     outcome::old, outcome::old},
    {"file-size limit cuts the backup's write short, then EFBIG", copying([](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size() - 1, .ignore_file_size_signal = true};
       return std::string();
     }),
     1, backup_refused, outcome::old, outcome::old},
    {"backup write fails", copying(injecting("write:error=ENOSPC:when=3")), 1, backup_refused,
     outcome::old, outcome::old},
    {"backup rename fails", injecting("renameat:error=EIO:when=1"), 1, backup_refused, outcome::old,
     outcome::old},
    {"file-size limit cuts the list's write short, then EFBIG",
     [](run_conditions& c) {
       // A copied backup, as long as the old list, still fits; the longer new list does not.
       c = {.file_size_limit = three_sounds.size(), .ignore_file_size_signal = true};
       return std::string();
     },
     1, write_refused, outcome::old, outcome::old},
    // The copy takes the one free page; replacing no earlier one, it frees none for the list.
    {"disk full while writing the list",
     copying([](run_conditions&) { return fill_small_tmpfs(1, false); }), 1, write_refused,
     outcome::old, outcome::old},
    // The second name takes none.
    {"disk full while writing the list, the backup a second name",
     linking([](run_conditions&) { return fill_small_tmpfs(0, false); }), 1, write_refused,
     outcome::old, outcome::old},
    {"list write fails", copying(injecting("write:error=ENOSPC:when=4")), 1, write_refused,
     outcome::old, outcome::old},
    {"list write fails, the backup a second name", linking(injecting("write:error=ENOSPC:when=3")),
     1, write_refused, outcome::old, outcome::old},
    {"backup's fsync fails", injecting_sync(sync_of::backup_copy, "error=EIO"), 1, backup_refused,
     outcome::old, outcome::old},
    {"list's fsync fails", injecting_sync(sync_of::new_list, "error=EIO"), 1, write_refused,
     outcome::old, outcome::old},
    // Renamed already, the backup is the new one; but no run reports what may not survive.
    {"backup directory's fsync fails", injecting_sync(sync_of::backup_folder, "error=EIO"), 1,
     backup_refused, outcome::old, outcome::fresh},
    {"renamed backup's fsync fails", injecting_sync(sync_of::renamed_backup, "error=EIO"), 1,
     backup_refused, outcome::old, outcome::fresh},
    {"list directory's fsync fails", injecting_sync(sync_of::list_folder, "error=EIO"), 1,
     write_refused, outcome::fresh, outcome::fresh},
    {"renamed list's fsync fails", injecting_sync(sync_of::renamed_list, "error=EIO"), 1,
     write_refused, outcome::fresh, outcome::fresh},
    // The earlier backup is put back, as the list was not replaced.
    {"list rename fails", injecting("renameat:error=EIO:when=2"), 1, write_refused, outcome::old,
     outcome::old},
    {"killed by the file-size limit while copying the backup", copying([](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size() - 1};
       return std::string();
     }),
     128 + SIGXFSZ, "", outcome::old, outcome::old},
    // Natively with the backup's second name standing beside the list: the next run's own lock
    // shows it locked.
    {"killed by the file-size limit while writing the list",
     [](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size()};
       return std::string();
     },
     128 + SIGXFSZ, "", outcome::old, outcome::old},
    {"killed while copying the backup", copying(injecting("write:signal=SIGKILL:when=3")), killed,
     "", outcome::old, outcome::old},
    {"killed before the backup's rename", injecting("renameat:signal=SIGKILL:when=1"), killed, "",
     outcome::old, outcome::old},
    {"killed while writing the list", copying(injecting("write:signal=SIGKILL:when=4")), killed, "",
     outcome::old, outcome::old},
    {"killed while writing the list, the backup a second name",
     linking(injecting("write:signal=SIGKILL:when=3")), killed, "", outcome::old, outcome::old},
    {"killed before the list's rename", injecting("renameat:signal=SIGKILL:when=2"), killed, "",
     outcome::old, outcome::fresh},
    {"killed after the rename", injecting_sync(sync_of::list_folder, "signal=SIGKILL"), killed, "",
     outcome::fresh, outcome::fresh},
};

using DiskFault = scratch_rows_test;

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
      if (why == not_made_here) {
        std::cout << "[ SKIPPED  ] " << fault.name << ": " << why << "\n";
      } else {
        skipped.push_back(std::string(fault.name) + ": " + why);
      }
      continue;
    }

    program_run faulty = run(conditions);
    // Under a file-size limit Wine's own start-up, when it has files of its own to write, can
    // fail before the program runs at all: nothing printed, not even the banner.
    for (int again = 0; runs_under_wine() && faulty.output.empty() && again < 3; ++again) {
      faulty = run(conditions);
    }
    EXPECT_EQ(faulty.exit_status, fault.exit_status) << faulty.output;
    if (fault.output_end.empty()) {
      EXPECT_EQ(faulty.output, banner + loaded);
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
  if (!skipped.empty()) {
    std::string reasons;
    for (const auto& why : skipped) reasons += "\n  " + why;
    GTEST_SKIP() << skipped.size() << " of " << std::size(disk_faults)
                 << " rows skipped:" << reasons;
  }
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

// A backup that is the list itself is replaced as any other: where renames need a closed target
// (Wine, Windows before 10 1809), only once the list is closed.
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

// The size of the list's temporary file, or 0 while there is none.
std::uintmax_t temporary_list_size() {
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    std::error_code gone;
    if (name.starts_with("sndlist.lst.")) return fs::file_size(entry.path(), gone);
  }
  return 0;
}

// A moment of a run on a long list, seen from outside; false while it has not come.
struct moment {
  const char* name;
  std::function<bool(ino_t list_before, std::size_t new_size)> has_come;
};

const moment moments[] = {
    {"while the backup is written",
     [](ino_t, std::size_t) { return holds_temporary_file("sndlist.bak"); }},
    {"while the list is written",
     [](ino_t, std::size_t) { return holds_temporary_file("sndlist.lst"); }},
    // Where a replacement in several steps would leave no list for a moment.
    {"as the complete new list is put in place",
     [](ino_t, std::size_t new_size) { return temporary_list_size() == new_size; }},
    {"right after the list is replaced",
     [](ino_t list_before, std::size_t) {
       struct stat status;
       return stat("sndlist.lst", &status) == 0 && status.st_ino != list_before;
     }},
};

// Starts a run on the long list and interrupts it with `signal_number` at the moment `at`.
// False when the run ended before the moment could be seen: it has shown nothing of it.
bool interrupted_at(const moment& at, int signal_number, const std::string& old_list,
                    std::size_t new_size, program_run& interrupted) {
  write_file("sndlist.lst", old_list);
  write_file("sndlist.bak", older_backup);
  write_file("bell.acm", acm_header(12));
  struct stat list_before;
  if (stat("sndlist.lst", &list_before) != 0) return false;
  started_program started = start_velloth();
  bool reached = false;
  // Polled as fast as it goes, so that even a short moment is seen.
  while (!(reached = at.has_come(list_before.st_ino, new_size)) && !has_ended(started)) {
    std::this_thread::yield();
  }
  if (reached) kill(started.pid, signal_number);
  interrupted = wait_for(started);
  return reached && interrupted.exit_status != 0;
}

TEST_F(DiskFault, InterruptedRunLeavesWholeFilesAndNoTemporaryFile) {
  const std::string old_list = long_list(200'000, false);
  const std::string new_list = long_list(200'000, true);
  const std::set<std::string> names = {"bell.acm", "sndlist.lst", "sndlist.bak"};
  // A loaded machine may let a run pass a moment unseen: it is tried again, a few times.
  constexpr int tries = 5;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    // The Windows program handles only Ctrl-C, which Wine makes of SIGINT, and ends with the
    // status that Windows gives it (0xC000013A; its low byte is what Wine returns).
    bool handled = signal_number != SIGKILL && (!runs_under_wine() || signal_number == SIGINT);
    int status = runs_under_wine() && signal_number == SIGINT ? 0x3A : 128 + signal_number;
    for (const auto& at : moments) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + " " + at.name);
      enter_row();
      program_run interrupted;
      int tried = 1;
      while (!interrupted_at(at, signal_number, old_list, new_list.size(), interrupted)) {
        EXPECT_EQ(interrupted.output, updated);
        if (tried++ == tries) break;
      }
      if (tried > tries) {
        ADD_FAILURE() << "the moment never came in " << tries << " runs";
        continue;
      }
      EXPECT_EQ(interrupted.exit_status, status);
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
}

// Where the list may have a second name, the backup is the old list's own file, which the run
// writes nothing for; the new list is a file of its own.
TEST_F(Velloth, BackupIsTheOldListsOwnFileWhereItMayHaveASecondName) {
  if (runs_under_wine()) GTEST_SKIP() << "the Windows program copies the backup";
  write_file("sndlist.lst", three_sounds);
  write_file("sndlist.bak", older_backup);
  write_file("bell.acm", acm_header(12));
  struct stat list_before;
  ASSERT_EQ(stat("sndlist.lst", &list_before), 0);
  ASSERT_EQ(run().output, updated);
  struct stat backup, list;
  ASSERT_EQ(stat("sndlist.bak", &backup), 0);
  ASSERT_EQ(stat("sndlist.lst", &list), 0);
  EXPECT_EQ(backup.st_ino, list_before.st_ino);
  EXPECT_EQ(backup.st_nlink, 1u);
  EXPECT_NE(list.st_ino, list_before.st_ino);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
  EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
}

// Each rename is made durable before the next: its folder is synced and, on FAT (USB sticks, SD
// cards), where a renamed file's entry reaches the disk only with the file itself, the file too.
TEST_F(Velloth, EveryRenameIsSyncedBeforeTheNext) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  if (runs_under_wine()) GTEST_SKIP() << "Wine's server renames, outside the traced program";
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  open_folder here = open_working_folder();
  bool files_synced = !folder_flush_suffices(*here);
  fs::path log = scratch.parent_path() / (scratch.filename().string() + ".calls");
  program_run result = run({.command_prefix = {"strace", "-f", "-o", log.string(), "-e",
                                               "trace=openat,renameat,fsync"}});
  ASSERT_EQ(result.output, updated);

  // The backup's temporary file may be a second name of the list, opened once linked.
  const std::regex opened(R"re(openat\(\d+, "([^"]+)", [^)]*\) += (\d+))re");
  const std::regex renamed(R"re(renameat\((\d+), "([^"]+)", \d+, "([^"]+)"\) += 0)re");
  const std::regex synced(R"re(fsync\((\d+)\) += 0)re");
  std::map<std::string, std::string> descriptor_of;  // temporary name -> its descriptor
  std::set<std::string> awaiting_sync;               // descriptors the last rename needs synced
  std::string last_renamed;
  std::vector<std::string> renamed_and_synced;
  auto rename_made_durable = [&] {
    if (!last_renamed.empty() && awaiting_sync.empty()) renamed_and_synced.push_back(last_renamed);
  };
  std::ifstream calls(log);
  for (std::string line; std::getline(calls, line);) {
    std::smatch match;
    if (std::regex_search(line, match, opened)) {
      descriptor_of[match[1]] = match[2];
    } else if (std::regex_search(line, match, renamed)) {
      rename_made_durable();
      last_renamed = match[3];
      awaiting_sync = {match[1]};
      if (files_synced) awaiting_sync.insert(descriptor_of[match[2]]);
    } else if (std::regex_search(line, match, synced)) {
      awaiting_sync.erase(match[1]);
    }
  }
  rename_made_durable();
  fs::remove(log);
  EXPECT_EQ(renamed_and_synced, (std::vector<std::string>{"sndlist.bak", "sndlist.lst"}));
}

// A folder in step costs no write at all: the run's only output is its report.
TEST_F(Velloth, RunInAFolderInStepCreatesRenamesAndSyncsNothing) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  if (runs_under_wine()) GTEST_SKIP() << "Wine's server writes, outside the traced program";
  write_file("bell.acm", acm_header(12));
  write_file("sndlist.lst", crlf_lines({"1", "bell.acm", "24", "8", "2"}));
  fs::path log = scratch.parent_path() / (scratch.filename().string() + ".calls");
  program_run result = run(
      {.command_prefix = {"strace", "-f", "-y", "-o", log.string(), "-e", "trace=%file,%desc"}});
  ASSERT_EQ(result.output, banner + loaded + "1 record(s) updated.\n");
  const std::regex written(R"re(\b(fsync|fdatasync|syncfs|ftruncate|pwrite64|writev)\()re");
  const std::regex changed(R"re(\b(rename|renameat|renameat2|unlink|unlinkat)\(|O_CREAT)re");
  const std::regex to_the_console(R"re(\bwrite\(1<)re");
  std::ifstream calls(log);
  for (std::string line; std::getline(calls, line);) {
    EXPECT_FALSE(std::regex_search(line, written) || std::regex_search(line, changed)) << line;
    if (line.find(" write(") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, to_the_console)) << line;
    }
  }
  fs::remove(log);
}

// Lays out a directory of sounds that takes readdir more than one read, and a list.
void lay_out_large_directory() {
  write_file("sndlist.lst", three_sounds);
  for (int i = 0; i < 3000; ++i) write_file("s" + std::to_string(i) + ".acm", acm_header(1));
}

// Which getdents64 call of a run, as strace counts them, is the second read of the directory
// that the scan and the look for leftovers share: the first that a full directory needs more.
int second_read_of_the_scan() {
  int call = 0;
  for (const std::string& line : calls_of_a_trial_run("getdents64", lay_out_large_directory)) {
    if (line.find("getdents64(") != std::string::npos && ++call == 2) break;
  }
  return call;
}

// Which pread64 call of a run, as strace counts them, is the first read of the list.
int first_read_of_the_list() {
  auto lay_out = [] {
    write_file("sndlist.lst", three_sounds);
    write_file("bell.acm", acm_header(12));
  };
  int call = 0;
  std::string list_fd;
  for (const std::string& line : calls_of_a_trial_run("openat,pread64", lay_out)) {
    std::smatch opened;
    if (std::regex_search(line, opened, std::regex("\"sndlist\\.lst\", O_RDWR.*= ([0-9]+)$"))) {
      list_fd = opened[1];
    }
    if (line.find("pread64(") == std::string::npos) continue;
    ++call;
    if (!list_fd.empty() && line.find("pread64(" + list_fd + ",") != std::string::npos) break;
  }
  return call;
}

// An NFS client that opened the list by a cached entry while another client replaced it reads
// ESTALE: the run takes the list again, never reports it missing.
TEST_F(Velloth, ListThatAnotherClientReplacedWhileItWasReadIsTakenAgain) {
  run_conditions stale;
  if (std::string why = injecting_at(stale, "pread64:error=ESTALE", first_read_of_the_list);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  program_run result = run(stale);
  EXPECT_EQ(result.output, updated);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

// A directory read that fails part way would look like one without the sounds it missed, and
// their records would be written as they were: the run stops and writes nothing.
TEST_F(Velloth, DirectoryThatCannotBeReadToItsEndStopsTheRun) {
  fs::create_directory("sounds");
  fs::current_path("sounds");
  lay_out_large_directory();
  run_conditions failing_read;
  if (std::string why = injecting_at(failing_read, "getdents64:error=EIO", second_read_of_the_scan);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  program_run result = run(failing_read);
  EXPECT_EQ(result.output, banner + loaded + failed);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), three_sounds);
  EXPECT_FALSE(fs::exists("sndlist.bak"));
}

// Every thread's stack and heap take address space. Under a tight limit (ulimit -v) the scan's
// threads must leave the main thread room: a run that the main thread alone could do completes.
// The names are long, so that the threads allocate.
TEST_F(Velloth, RunUnderATightAddressSpaceLimitCompletes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit here";
#endif
  if (runs_under_wine()) GTEST_SKIP() << "Wine itself needs more address space";
  for (int i = 0; i < 3000; ++i) {
    write_file("a sound with a name too long to be stored in place " + std::to_string(i) + ".acm",
               acm_header(1));
  }
  for (std::uint64_t mebibytes = 150; mebibytes <= 1000; mebibytes += 25) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    write_file("sndlist.lst", "0\r\n");
    program_run result = run({.address_space_limit = mebibytes << 20});
    EXPECT_EQ(result.exit_status, 0) << result.output;
  }
}

// The threads that a run under strace started, from strace's log `name`.
bool starts_a_thread(const std::string& call) {
  return call.find(" clone3(") != std::string::npos || call.find(" clone(") != std::string::npos;
}

int threads_started_in(const char* name) {
  std::ifstream log(name);
  int started = 0;
  for (std::string line; std::getline(log, line);) started += starts_a_thread(line);
  return started;
}

// Drops the files `names` from the page cache, once they are on the disk, so that the next read
// of each waits for the disk; false where their file system keeps them in memory only.
bool evict_from_the_cache(const std::vector<std::string>& names) {
  int here = open(".", O_RDONLY | O_DIRECTORY);
  bool synced = here >= 0 && syncfs(here) == 0;
  if (here >= 0) close(here);
  for (const std::string& name : names) {
    int fd = open(name.c_str(), O_RDONLY);
    synced = synced && fd >= 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    if (fd >= 0) close(fd);
  }
  struct statfs where;
  return synced && statfs(".", &where) == 0 && where.f_type != TMPFS_MAGIC &&
         where.f_type != RAMFS_MAGIC;
}

// Probes that wait on the disk have the scan start the reads of a chunk's 64 files together,
// each file still opened once, and add no threads beyond the cores: reads in flight keep the disk
// busy, not threads. Probes that are only slow start no reads ahead, since they would not help:
// here under a tracer that delays every read, or under Wine, whose server answers each probe
// slowly, reading nothing from the disk.
TEST_F(Velloth, OnlyProbesThatWaitOnTheDiskStartTheirReadsTogether) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  // Wine starts threads of its own, as many as in a folder without sounds.
  int own_threads = 0;
  if (runs_under_wine()) {
    for (const std::string& call :
         calls_of_a_trial_run("clone,clone3", [] { write_file("sndlist.lst", "0\r\n"); })) {
      own_threads += starts_a_thread(call);
    }
  }
  std::vector<std::string> sounds;
  for (int i = 0; i < 2000; ++i) {
    sounds.push_back("s" + std::to_string(i) + ".acm");
    write_file(sounds.back(), acm_header(1));
  }
  // As the scan counts them: one thread for every 128 entries past 256, up to the cores or 16.
  int cores = static_cast<int>(std::min(std::max(std::thread::hardware_concurrency(), 1u), 16u));
  int workers_for_the_cores = std::min(cores, 2 + (2000 - 256) / 128) - 1;
  for (bool from_the_disk : {false, true}) {
    SCOPED_TRACE(from_the_disk ? "read from the disk" : "read from the cache");
    write_file("sndlist.lst", "0\r\n");
    if (from_the_disk && runs_under_wine()) {
      std::cout << "[ SKIPPED  ] read from the disk: Wine counts no reads from the disk\n";
      continue;
    }
    if (from_the_disk && !evict_from_the_cache(sounds)) {
      std::cout << "[ SKIPPED  ] read from the disk: this file system has no disk\n";
      continue;
    }
    run_conditions traced{.command_prefix = {"strace", "-f", "-o", "calls.log", "-e",
                                             "trace=clone,clone3,read,openat,fadvise64"}};
    // Wine's calls to its server are reads too: slow enough without a delay.
    if (!runs_under_wine()) {
      traced.command_prefix.insert(traced.command_prefix.end(),
                                   {"-e", "inject=read:delay_enter=2000"});
    }
    program_run result = run(traced);
    EXPECT_EQ(result.output, banner + loaded + "2000 record(s) updated.\n");
    EXPECT_LE(threads_started_in("calls.log") - own_threads, workers_for_the_cores);
    std::ifstream log("calls.log");
    int reads_ahead = 0;
    int sound_opens = 0;
    for (std::string line; std::getline(log, line);) {
      reads_ahead += line.find(" fadvise64(") != std::string::npos &&
                     line.find("POSIX_FADV_WILLNEED") != std::string::npos;
      sound_opens += line.find(" openat(AT_FDCWD, \"s") != std::string::npos &&
                     line.find(".acm\"") != std::string::npos;
    }
    if (from_the_disk) {
      EXPECT_GT(reads_ahead, 0);
      EXPECT_EQ(sound_opens, 2000);
    } else {
      EXPECT_EQ(reads_ahead, 0);
    }
  }
}

// Probes that read ahead hold a chunk's files open, and threads that cannot have descriptors of
// their own share one table: under a tight descriptor limit they hold no more than leaves room
// for the probes' own opens, and every sound is still probed.
TEST_F(Velloth, ProbesThatReadAheadUnderATightDescriptorLimitMissNoSound) {
  if (std::string why = why_strace_cannot_inject(); !why.empty()) GTEST_SKIP() << why;
  if (runs_under_wine()) GTEST_SKIP() << "Wine counts no reads from the disk";
  std::vector<std::string> sounds;
  for (int i = 0; i < 2000; ++i) {
    sounds.push_back("s" + std::to_string(i) + ".acm");
    write_file(sounds.back(), acm_header(1));
  }
  write_file("sndlist.lst", "0\r\n");
  if (!evict_from_the_cache(sounds)) GTEST_SKIP() << "this file system has no disk";
  program_run result = run(
      {.command_prefix = {"sh", "-c",
                          "ulimit -n 40 && exec strace -f -o calls.log -e trace=unshare,fadvise64 "
                          "-e inject=unshare:error=EPERM -e inject=read:delay_enter=2000 "
                          "\"$0\" \"$@\""}});
  EXPECT_EQ(result.output, banner + loaded + "2000 record(s) updated.\n");
  std::ifstream log("calls.log");
  int reads_ahead = 0;
  int tables_refused = 0;
  for (std::string line; std::getline(log, line);) {
    reads_ahead += line.find(" fadvise64(") != std::string::npos;
    tables_refused += line.find(" unshare(") != std::string::npos;
  }
  EXPECT_GT(reads_ahead, 0);
  EXPECT_GT(tables_refused, 0);
}

TEST_F(Velloth, ReportThatCannotBeWrittenIsNoSuccess) {
  write_file("sndlist.lst", three_sounds);
  write_file("bell.acm", acm_header(12));
  program_run result = run({.command_prefix = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file("sndlist.lst"), four_sounds) << "the work is still done";
  EXPECT_EQ(read_file("sndlist.bak"), three_sounds);
}

}  // namespace
