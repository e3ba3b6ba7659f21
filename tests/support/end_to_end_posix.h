// What the end-to-end cases that need POSIX control share: the texts they expect, helpers that
// look at what a run left, ways to run it under strace or with a watchdog, and a fixture that
// gives each row of a table its own directory. They also run against the Windows program,
// under Wine.
#pragma once

#include <signal.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/end_to_end.h"
#include "support/run_program_posix.h"

/// three_sounds once bell.acm has been registered.
inline const std::string four_sounds =
    crlf_lines({"4", "bell.acm", "24", "8", "2", "door.acm", "1000", "520", "4", "INTRO.acm", "600",
                "214", "6", "wind.acm", "90", "53", "8"});

inline const std::string older_backup = "an older backup";
inline const std::string updated = banner + loaded + "1 record(s) updated.\n";
inline const std::string missing_list =
    banner + "Cannot locate sound list file `sndlist.lst'.\n" + failed;
inline const std::string write_refused = "Cannot write sound list file `sndlist.lst'.\n" + failed;
inline const std::string backup_refused = "Cannot create backup file `sndlist.bak'.\n" + failed;
inline const std::string waiting = "Waiting for another run in this directory to finish...\n";
inline const int killed = 128 + SIGKILL;

bool names_a_sound_file(const std::string& name);

/// The names in the working directory that are not in `expected`: what a run left behind.
std::vector<std::string> left_behind(const std::set<std::string>& expected);

bool is_regular_file_itself(const char* name);

/// Why strace cannot inject faults here, or "" when it can.
std::string why_strace_cannot_inject();

/// Arranges a run under strace with `injection`, e.g. "write:error=ENOSPC:when=2"; the
/// arrangement returns why it cannot be made here, or "".
std::function<std::string(run_conditions&)> injecting(std::string injection);

/// Wraps `arrange` so that the run copies the backup, as the Windows program always does: natively
/// by refusing the second name of the list that it would be otherwise, under strace.
std::function<std::string(run_conditions&)> copying(
    std::function<std::string(run_conditions&)> arrange);

/// A Unix socket bound to `name` in the working directory, which the caller closes; -1 where it
/// cannot be made, which fails the test.
int bound_socket(const char* name);

/// The lines that strace logs for the system calls `calls` (as its trace= takes them) of a trial
/// run in a scratch directory inside the working one, which `lay_out` fills: for a test to count
/// which call of a run is the one to make fail.
std::vector<std::string> calls_of_a_trial_run(const std::string& calls,
                                              const std::function<void()>& lay_out);

/// Arranges, as injecting does, a run under strace with `injection` (e.g. "fcntl:error=ENOLCK")
/// at the `nth()` such call, which the test counts with a trial run only where strace can
/// inject here; returns why it cannot, or "".
std::string injecting_at(run_conditions& conditions, const std::string& injection,
                         const std::function<int()>& nth);

/// Gives a started run `seconds` to end, then ends it, so that a run that blocks fails the test
/// instead of hanging it.
program_run wait_at_most(started_program& started, int seconds);

/// The names of the records in the list file `name`; fails the test where it does not parse.
std::set<std::string> listed_names(const char* name);

/// True when the working directory holds a temporary file for `file`, as this program or an
/// earlier one names it: the file's name, a dot and more, ending in six letters or digits.
bool holds_temporary_file(std::string_view file);

/// Waits until the working directory holds a temporary file for `file` while `started` runs;
/// false when the run ended first.
bool reaches_temporary_file(const started_program& started, std::string_view file);

/// Takes the record lock of `type` (F_RDLCK or F_WRLCK) on the byte that runs lock, on the open
/// file `fd`, as another process would; true when it got it.
bool lock_the_runs_byte(int fd, short type);

/// Mounts a file system of `type` (with `options`, or a loop image for "ext4") on the working
/// directory and enters it, in a mount namespace of this test's where it can make one; returns
/// why it cannot be done here, or "". scratch_rows_test unmounts it.
std::string mount_here(const std::string& type, const std::string& options);

/// A fixture whose tables run each row in a fresh directory of its own, and unmount what a row
/// mounted there.
class scratch_rows_test : public Velloth {
 protected:
  void TearDown() override;
  void enter_row();

  std::vector<std::filesystem::path> rows;
};
