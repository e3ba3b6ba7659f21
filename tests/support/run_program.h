// Runs the built program in the working directory and captures what it reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct program_run {
  int exit_status = -1;  // 128 + the signal's number when a signal ended it
  std::string output;    // standard output
  std::string errors;    // standard error
};

struct run_conditions {
  std::vector<std::string> command_prefix;  // a program, found on PATH, that runs velloth
  std::vector<std::string> program;         // the words that start it, where not the usual
  std::vector<std::string> arguments;
  std::optional<std::uint64_t> file_size_limit;      // bytes; exceeding it raises SIGXFSZ
  bool ignore_file_size_signal = false;              // then the write fails with EFBIG instead
  std::optional<std::uint64_t> address_space_limit;  // bytes, as ulimit -v sets it
};

/// Runs the program under test, waits for it and returns its status and output, with console
/// line ends as LF.
program_run run_velloth(const run_conditions& conditions = {});

/// Conditions under which the program runs as a user that file permissions bind: as it is,
/// or as nobody when the tests run as root. Empty when no such user can run the program here.
std::optional<run_conditions> unprivileged_run();

/// "é.acm" as the program finds it in a directory listing: the bytes the file system stores on
/// POSIX, the OEM code page's (437 under Wine) on Windows.
extern const std::string e_acute_sound_name;
