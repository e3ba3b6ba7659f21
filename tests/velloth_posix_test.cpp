// End-to-end cases that need POSIX: failing and full disks, signals, links and special files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/end_to_end.h"

namespace fs = std::filesystem;

namespace {

// three_sounds once bell.acm has been registered.
const std::string four_sounds =
    crlf_lines({"4", "bell.acm", "24", "8", "2", "door.acm", "1000", "520", "4", "INTRO.acm", "600",
                "214", "6", "wind.acm", "90", "53", "8"});

const std::string write_refused = "Cannot write sound list file `sndlist.lst'.\n" + failed;
const std::string backup_refused = "Cannot create backup file `sndlist.bak'.\n" + failed;
const int killed = 128 + SIGKILL;

bool names_a_sound_file(const std::string& name) {
  std::string key = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == ".acm";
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
    static const std::string unavailable = why_strace_cannot_inject();
    c = {.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + injection}};
    return unavailable;
  };
}

// Mounts a 64 KiB tmpfs on the working directory, private to this test process, lays out the
// list and a sound, and fills the rest so that only `free_pages` pages of 4 KiB stay free.
std::string fill_small_tmpfs(std::size_t free_pages) {
  static bool private_mounts =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!private_mounts) return "no private mount namespace here";
  fs::path here = fs::current_path();
  if (mount("tmpfs", here.c_str(), "tmpfs", 0, "size=64k") != 0) return "cannot mount a tmpfs";
  fs::current_path(here);  // enter the new file system
  write_file("sndlist.lst", three_sounds);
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

struct disk_fault {
  const char* name;
  // Lays out the fault and the conditions of the run; returns why it cannot be laid out here.
  std::function<std::string(run_conditions&)> arrange;
  int exit_status;
  std::string output_end;  // a killed run has flushed nothing
  bool list_is_new;
};

const disk_fault disk_faults[] = {
    {"backup is a directory",
     [](run_conditions&) {
       fs::create_directory("sndlist.bak");
       return std::string();
     },
     1, backup_refused, false},
    {"disk fills while copying the backup", [](run_conditions&) { return fill_small_tmpfs(0); }, 1,
     backup_refused, false},
    {"backup write fails", injecting("write:error=ENOSPC:when=1"), 1, backup_refused, false},
    {"file-size limit cuts the list's write short, then EFBIG",
     [](run_conditions& c) {
       // The backup, as long as the old list, still fits; the longer new list does not.
       c = {.file_size_limit = three_sounds.size(), .ignore_file_size_signal = true};
       return std::string();
     },
     1, write_refused, false},
    {"disk full while writing the list", [](run_conditions&) { return fill_small_tmpfs(1); }, 1,
     write_refused, false},
    {"list write fails", injecting("write:error=ENOSPC:when=2"), 1, write_refused, false},
    {"list fsync fails", injecting("fsync:error=EIO:when=2"), 1, write_refused, false},
    {"rename fails", injecting("rename:error=EIO:when=1"), 1, write_refused, false},
    {"killed by the file-size limit while writing the list",
     [](run_conditions& c) {
       c = {.file_size_limit = three_sounds.size()};
       return std::string();
     },
     128 + SIGXFSZ, "", false},
    {"killed while copying the backup", injecting("write:signal=SIGKILL:when=1"), killed, "",
     false},
    {"killed while writing the list", injecting("write:signal=SIGKILL:when=2"), killed, "", false},
    {"killed before the rename", injecting("rename:signal=SIGKILL:when=1"), killed, "", false},
    {"killed after the rename", injecting("fsync:signal=SIGKILL:when=3"), killed, "", true},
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

TEST_F(DiskFault, ListIsOldOrCompletelyNewAndTheNextRunWorks) {
  std::vector<std::string> skipped;
  for (const auto& fault : disk_faults) {
    SCOPED_TRACE(fault.name);
    enter_row();
    write_file("sndlist.lst", three_sounds);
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
    EXPECT_EQ(read_file("sndlist.lst"), fault.list_is_new ? four_sounds : three_sounds);

    bool was_killed = fault.exit_status >= 128;
    for (const auto& entry : fs::directory_iterator(".")) {
      std::string name = entry.path().filename().string();
      if (name == "bell.acm" || name == "sndlist.lst" || name == "sndlist.bak" ||
          name.starts_with("filler")) {
        continue;
      }
      EXPECT_TRUE(was_killed) << "left behind: " << name;
      EXPECT_FALSE(names_a_sound_file(name)) << "left behind: " << name;
    }
    if (!was_killed) continue;
    program_run next = run();
    EXPECT_EQ(next.output, banner + loaded + "1 record(s) updated.\n");
    EXPECT_EQ(read_file("sndlist.lst"), four_sounds);
  }
  for (const auto& why : skipped) std::cout << "[ SKIPPED  ] " << why << "\n";
  if (skipped.size() == std::size(disk_faults)) GTEST_SKIP();
}

TEST_F(Velloth, ListReachedThroughALinkIsRewrittenAtItsTargetWithItsModeAndOwner) {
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
