/*
 * Starts the built program as a child process, under Wine where the runner's words say so, and
 * gathers its exit status and output. start_velloth forks, exec_child turns the child into the
 * program, and wait_for collects the result. In between, a test may watch the run with
 * output_so_far and has_ended, which leave the child to be reaped by wait_for. wait_for closes the
 * pipe and the error file, so it may be called only once for each started run.
 */
#include "support/run_program_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

std::string read_all(int fd) {
  std::string bytes;
  char block[4096];
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) {
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The words that start the program: the Windows program runs under Wine.
std::vector<std::string> program_words() {
  std::vector<std::string> words;
  // The runner's words are separated by bars, so a word may contain spaces. Empty words are
  // dropped, and the program always comes last.
  std::istringstream runner(VELLOTH_RUNNER);
  for (std::string word; std::getline(runner, word, '|');) {
    if (!word.empty()) words.push_back(word);
  }
  words.push_back(VELLOTH_EXE);
  return words;
}

// The Windows console stream ends lines with CR LF; the tests compare LF line ends everywhere.
std::string without_carriage_returns(std::string text) {
  if (!runs_under_wine()) return text;
  std::string::size_type at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

// Runs in the child after the fork and never returns. The limits set here outlast the exec and so
// bind a command prefix as well.
[[noreturn]] void exec_child(const run_conditions& conditions, int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (conditions.file_size_limit) {
    rlimit limit{*conditions.file_size_limit, *conditions.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (conditions.address_space_limit) {
    rlimit limit{*conditions.address_space_limit, *conditions.address_space_limit};
    setrlimit(RLIMIT_AS, &limit);
  }
  // An ignored signal stays ignored across exec, which is how the choice reaches the program;
  // SIG_DFL undoes an ignore inherited from the test's own process.
  signal(SIGXFSZ, conditions.ignore_file_size_signal ? SIG_IGN : SIG_DFL);
  std::vector<std::string> words = conditions.command_prefix;
  for (auto& word : conditions.program.empty() ? program_words() : conditions.program) {
    words.push_back(word);
  }
  for (const auto& word : conditions.arguments) words.push_back(word);
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not change from here on.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Reached only when exec fails. _exit leaves alone the exit handlers and unflushed streams
  // copied from the test process; 127 is what a shell reports for a command not found.
  _exit(127);
}

}  // namespace

std::vector<std::string> other_build() {
  std::string other = VELLOTH_OTHER_EXE;
  if (other.empty()) return {};
  return {other};
}

std::vector<std::string> in_another_wine_prefix(const std::string& prefix) {
  std::vector<std::string> words = program_words();
  for (auto& word : words) {
    if (word.starts_with("WINEPREFIX=")) word = "WINEPREFIX=" + prefix;
  }
  return words;
}

std::string wine_prefix() {
  for (const auto& word : program_words()) {
    if (word.starts_with("WINEPREFIX=")) return word.substr(word.find('=') + 1);
  }
  return {};
}

std::string wine_server() {
  for (const auto& word : program_words()) {
    // Takes the server that lies beside the loader, so "/opt/wine/bin/wine64" gives
    // "/opt/wine/bin/wineserver"; otherwise it is left to PATH.
    if (word.ends_with("/wine64") || word.ends_with("/wine")) {
      return word.substr(0, word.find_last_of('/')) + "/wineserver";
    }
  }
  return "wineserver";
}

bool runs_under_wine() {
  return std::string_view(VELLOTH_RUNNER).find("wine") != std::string_view::npos;
}

started_program start_velloth(const run_conditions& conditions) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // Standard error goes to an unnamed file: it must stay empty, and a pipe could fill up.
  FILE* err = std::tmpfile();
  started_program started;
  started.pid = fork();
  if (started.pid == 0) exec_child(conditions, out[1], fileno(err));
  // While the parent held this end open, reading the pipe would never come to its end.
  close(out[1]);
  started.output = out[0];
  started.errors = err;
  return started;
}

bool output_so_far(started_program& started, std::string& output) {
  bool open = true;
  pollfd ready{started.output, POLLIN, 0};
  while (open && poll(&ready, 1, 0) > 0) {
    char block[4096];
    ssize_t got = read(started.output, block, sizeof block);
    open = got > 0;
    if (open) started.output_read.append(block, static_cast<std::size_t>(got));
  }
  // Converted afresh from the raw bytes each time, since a CR and its LF may arrive in different
  // reads.
  output = without_carriage_returns(started.output_read);
  return open;
}

bool has_ended(const started_program& started) {
  siginfo_t info{};
  // WNOWAIT leaves the child for wait_for to reap. While it still runs, waitid succeeds and si_pid
  // stays 0.
  return waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

program_run wait_for(started_program& started) {
  program_run run;
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  run.output = without_carriage_returns(started.output_read + read_all(started.output));
  close(started.output);
  int status = 0;
  waitpid(started.pid, &status, 0);
  // A run ended by SIGKILL, signal 9, gives 137.
  run.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  // The child wrote through the same file offset, which now stands at the end of its text.
  lseek(fileno(started.errors), 0, SEEK_SET);
  run.errors = read_all(fileno(started.errors));
  std::fclose(started.errors);
  return run;
}

program_run run_velloth(const run_conditions& conditions) {
  started_program started = start_velloth(conditions);
  return wait_for(started);
}

std::optional<run_conditions> unprivileged_run() {
  // Wine binds every user by the read-only attribute, and runs only as its prefix's owner.
  if (geteuid() != 0 || runs_under_wine()) return run_conditions{};
  run_conditions as_nobody{
      .command_prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
  // Tries the very change of user that the run will make, so a missing setpriv or a directory
  // closed to that user gives an empty result.
  std::string probe = "setpriv --reuid=65534 --regid=65534 --clear-groups test -x " VELLOTH_EXE;
  if (std::system(probe.c_str()) != 0) return std::nullopt;
  return as_nobody;
}

const std::string e_acute_sound_name = "\xc3\xa9.acm";
