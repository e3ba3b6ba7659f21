/*
 * Starts the program under test as a child process and collects its two output streams through one
 * pipe each. A run turns away conditions it cannot meet, quotes the command line, starts the
 * child, drains standard output and then standard error to their ends, and only then takes the
 * exit status.
 */
#include <windows.h>

#include <stdexcept>

#include "support/run_program.h"

namespace {

// A pipe has no length to ask for: the loop runs until ReadFile fails, as it does once the last
// write end is closed.
std::string read_all(HANDLE from) {
  std::string bytes;
  char block[4096];
  DWORD got = 0;
  while (ReadFile(from, block, sizeof block, &got, nullptr) && got > 0) bytes.append(block, got);
  return bytes;
}

// The console stream is in text mode on Windows; the tests compare LF line ends everywhere.
std::string without_carriage_returns(std::string text) {
  // The search goes on from the erased place, so one CR goes per LF: "a\r\r\n" becomes "a\r\n",
  // and a CR without LF stays.
  std::string::size_type at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

std::string command_line(const run_conditions& conditions) {
  // The program's own path comes first because the child takes the first word as its argv[0]; the
  // quotes keep a word with spaces whole.
  std::string line = "\"" VELLOTH_EXE "\"";
  for (const auto& word : conditions.arguments) line += " \"" + word + "\"";
  return line;
}

}  // namespace

program_run run_velloth(const run_conditions& conditions) {
  // Only the host's tests can run the program under another one or with limits.
  if (!conditions.command_prefix.empty() || !conditions.program.empty() ||
      conditions.file_size_limit || conditions.ignore_file_size_signal ||
      conditions.address_space_limit) {
    throw std::invalid_argument("these conditions need the POSIX runner");
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Both ends of each pipe were made inheritable; the child is to get the write ends only.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  std::string line = command_line(conditions);
  if (!CreateProcessA(VELLOTH_EXE, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    throw std::runtime_error("CreateProcess failed for " VELLOTH_EXE);
  }
  // The child has its own copies by now. If these stayed open, the pipes would never end and
  // read_all would wait for ever.
  CloseHandle(out_write);
  CloseHandle(err_write);

  program_run run;
  // The program's own output is tiny; standard error, read after, would be too.
  run.output = without_carriage_returns(read_all(out_read));
  run.errors = read_all(err_read);
  // Closed pipes do not prove that the process has ended, and before its end the exit code would
  // read STILL_ACTIVE.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  // Statuses from 0x80000000 up turn negative: 0xC000013A becomes -1073741510.
  run.exit_status = static_cast<int>(status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(out_read);
  CloseHandle(err_read);
  return run;
}

std::optional<run_conditions> unprivileged_run() {
  // The read-only attribute binds every user.
  return run_conditions{};
}

const std::string e_acute_sound_name = "\x82.acm";
