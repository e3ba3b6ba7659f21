/*
 * Helpers with which the end-to-end tests arrange hard conditions on POSIX systems and observe the
 * program under them: file systems mounted over the scratch directory, system calls made to fail
 * through strace, sockets, locks and temporary files. Helpers that depend on the machine return a
 * reason as text, and an empty string means that the condition is in place. The fault helpers work
 * by putting strace in front of the program's command. Paths are mostly relative, so the current
 * directory decides what they act on.
 */
#include "support/end_to_end_posix.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sound_list/sound_list_file.h"

namespace fs = std::filesystem;

bool names_a_sound_file(const std::string& name) {
  std::string key = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  // The cast matters because tolower is undefined for negative values, which a byte above 0x7F has
  // where char is signed.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == ".acm";
}

std::vector<std::string> left_behind(const std::set<std::string>& expected) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (!expected.contains(name) && !name.starts_with("filler")) names.push_back(name);
  }
  return names;
}

std::string mount_here(const std::string& type, const std::string& options) {
  // Wine's server opens files for the program, and lives outside any namespace of this
  // test's: under Wine the mount is the machine's own, and TearDown removes it.
  static bool private_mounts =
      runs_under_wine() || (unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  // The static above is set once per process, so later calls reuse the namespace or the refusal of
  // the first.
  if (!private_mounts) return "no private mount namespace here";
  fs::path here = fs::current_path();
  if (type == "ext4") {
    // The image lies beside the directory, not in it, where the mount would cover it.
    std::string image = here.string() + ".img";
    std::string commands = "truncate -s 8M " + image + " && mkfs.ext4 -q -F " + options + " " +
                           image + " && mount -o loop " + image + " " + here.string();
    if (std::system((commands + " 2>/dev/null").c_str()) != 0) return "cannot mount an ext4 image";
  } else if (mount(type.c_str(), here.c_str(), type.c_str(), 0, options.c_str()) != 0) {
    return "cannot mount a " + type;
  }
  // Until the path is looked up again, the current directory is still the folder beneath the
  // mount.
  fs::current_path(here);  // enter the new file system
  return "";
}

bool is_regular_file_itself(const char* name) {
  struct stat status;
  // lstat does not follow a symbolic link, so a link to a regular file gives false.
  return lstat(name, &status) == 0 && S_ISREG(status.st_mode);
}

std::string why_strace_cannot_inject() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers make system calls of their own, which shifts the counted calls, and their
  // leak check cannot run under ptrace.
  return "strace cannot inject faults into a sanitizer build";
#endif
  // A trial on a command that makes far fewer than 99 writes: no fault strikes, and the status is
  // 0 only if strace can trace and accepts the option.
  if (std::system("strace -o /dev/null -e inject=write:error=EIO:when=99 true 2>/dev/null") != 0) {
    return "strace cannot trace here";
  }
  return "";
}

namespace {

// Wine makes system calls of its own, so the program's nth call is not strace's nth.
const std::string& why_counted_injection_cannot_run() {
  static const std::string unavailable =
      runs_under_wine() ? "strace counts Wine's own calls too" : why_strace_cannot_inject();
  return unavailable;
}

}  // namespace

std::function<std::string(run_conditions&)> injecting(std::string injection) {
  return [injection](run_conditions& c) {
    // This replaces the conditions as a whole, so anything set in them earlier is lost.
    c = {.command_prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + injection}};
    return why_counted_injection_cannot_run();
  };
}

std::function<std::string(run_conditions&)> copying(
    std::function<std::string(run_conditions&)> arrange) {
  return [arrange](run_conditions& c) {
    // The inner arrangement has to come first, because one made by injecting overwrites the
    // conditions. Under Wine its result stands without the added fault.
    if (std::string why = arrange(c); !why.empty() || runs_under_wine()) return why;
    if (std::string why = why_strace_cannot_inject(); !why.empty()) return why;
    if (c.command_prefix.empty() || c.command_prefix.front() != "strace") {
      c.command_prefix.insert(c.command_prefix.begin(), {"strace", "-f", "-o", "/dev/null"});
    }
    // The option goes directly behind strace, ahead of the command being traced. With linkat
    // failing as if across file systems, an earlier injection in the prefix stays in force.
    c.command_prefix.insert(c.command_prefix.begin() + 1, {"-e", "inject=linkat:error=EXDEV"});
    return std::string();
  };
}

std::string injecting_at(run_conditions& conditions, const std::string& injection,
                         const std::function<int()>& nth) {
  if (const std::string& why = why_counted_injection_cannot_run(); !why.empty()) return why;
  // The count is asked for only once injection is known to work. For write:error=EIO and a count
  // of 3, strace gets write:error=EIO:when=3.
  return injecting(injection + ":when=" + std::to_string(nth()))(conditions);
}

int bound_socket(const char* name) {
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most one byte less than the field is copied into a zeroed address, so the path stays
  // terminated; a longer name is cut short. The caller receives the open descriptor.
  std::strncpy(address.sun_path, name, sizeof address.sun_path - 1);
  if (listening < 0 ||
      bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind a socket to " << name;
  }
  return listening;
}

std::vector<std::string> calls_of_a_trial_run(const std::string& calls,
                                              const std::function<void()>& lay_out) {
  fs::path here = fs::current_path();
  fs::path trial = here / "trial";
  fs::create_directory(trial);
  fs::current_path(trial);
  lay_out();
  // The log is written one level up, so the traced program does not find it among the files of its
  // directory.
  run_velloth({.command_prefix = {"strace", "-f", "-e", "trace=" + calls, "-o", "../calls.log"}});
  std::ifstream log("../calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // Leaves the trial directory before removing it, and restores the current directory for the
  // caller.
  fs::current_path(here);
  fs::remove_all(trial);
  fs::remove("calls.log");
  return lines;
}

program_run wait_at_most(started_program& started, int seconds) {
  for (int tenths = 0; tenths < seconds * 10; ++tenths) {
    if (has_ended(started)) return wait_for(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Past the limit, for example after 50 checks for 5 seconds, the run is killed but still waited
  // for, so that its result is collected.
  kill(started.pid, SIGKILL);
  ADD_FAILURE() << "the run was still going after " << seconds << " s";
  return wait_for(started);
}

std::set<std::string> listed_names(const char* name) {
  sound_table table;
  testing::internal::CaptureStdout();
  try {
    read_sound_list(read_file(name), table);
  } catch (...) {
    ADD_FAILURE() << name << " does not parse";
  }
  // GoogleTest allows one capture of standard output at a time. The handler above lets no
  // exception past, so the capture ends on either path.
  testing::internal::GetCapturedStdout();  // a damage report, if any
  std::set<std::string> names;
  for (const auto& [key, record] : table) names.insert(record.display_name);
  return names;
}

namespace {

// A temporary file for the list or the backup, as this program or an earlier one names it:
// the file's name, a dot and more, ending in six letters or digits.
bool is_temporary_file_of(const std::string& name, std::string_view file) {
  // The shortest match is the file's name, a dot and six characters: 18 for sndlist.lst. This
  // check also keeps the step back by six within the name.
  if (!name.starts_with(std::string(file) + ".") || name.size() < file.size() + 7) return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

bool holds_temporary_file(std::string_view file) {
  for (const auto& entry : fs::directory_iterator(".")) {
    if (is_temporary_file_of(entry.path().filename().string(), file)) return true;
  }
  return false;
}

bool reaches_temporary_file(const started_program& started, std::string_view file) {
  while (!holds_temporary_file(file)) {
    // A false result means that the run ended before a poll saw such a file, not that there was
    // none.
    if (has_ended(started)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool lock_the_runs_byte(int fd, short type) {
  flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  // Written out rather than taken from the program: every build, an older one too, must agree.
  range.l_start = off_t{1} << 62;
  range.l_len = 1;
  // The lock belongs to the open file description, so it also conflicts with a separate opening in
  // the same process. The call does not wait: a conflicting lock gives false.
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

void scratch_rows_test::TearDown() {
  // Detaching works even while the current directory is inside the mount. A row where nothing was
  // mounted makes the call fail, which is ignored.
  for (const auto& row : rows) umount2(row.c_str(), MNT_DETACH);
  Velloth::TearDown();
}

void scratch_rows_test::enter_row() {
  // The number is the count of rows so far, giving row0, row1 and so on.
  rows.push_back(scratch / ("row" + std::to_string(rows.size())));
  fs::create_directory(rows.back());
  fs::current_path(rows.back());
}
