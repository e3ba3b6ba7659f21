#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/run_program.h"

namespace {

std::string read_all(int fd) {
  std::string bytes;
  char block[4096];
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) {
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

[[noreturn]] void exec_child(const run_conditions& conditions, int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (conditions.file_size_limit) {
    rlimit limit{*conditions.file_size_limit, *conditions.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  signal(SIGXFSZ, conditions.ignore_file_size_signal ? SIG_IGN : SIG_DFL);
  std::vector<char*> argv;
  for (const auto& word : conditions.command_prefix)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(VELLOTH_EXE));
  for (const auto& word : conditions.arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

program_run run_velloth(const run_conditions& conditions) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // Standard error goes to an unnamed file: it must stay empty, and a pipe could fill up.
  FILE* err = std::tmpfile();
  pid_t child = fork();
  if (child == 0) exec_child(conditions, out[1], fileno(err));
  close(out[1]);
  program_run run;
  run.output = read_all(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  lseek(fileno(err), 0, SEEK_SET);
  run.errors = read_all(fileno(err));
  std::fclose(err);
  return run;
}

std::optional<run_conditions> unprivileged_run() {
  if (geteuid() != 0) return run_conditions{};
  run_conditions as_nobody{
      .command_prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
  std::string probe = "setpriv --reuid=65534 --regid=65534 --clear-groups test -x " VELLOTH_EXE;
  if (std::system(probe.c_str()) != 0) return std::nullopt;
  return as_nobody;
}

const std::string e_acute_sound_name = "\xc3\xa9.acm";
