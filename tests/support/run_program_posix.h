// Runs the program from the POSIX side, as a process the test can watch and signal while it
// runs. The Windows program runs so too, under Wine, for the cases only the host can lay out.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_program.h"

struct started_program {
  pid_t pid = -1;
  int output = -1;  // the read end of standard output
  std::FILE* errors = nullptr;
  std::string output_read;  // what output_so_far has taken from the pipe
};

/// True when the program under test is the Windows one, run under Wine.
bool runs_under_wine();

/// The words that start the other build of the program, where these tests have it: the Linux
/// program when they drive the Windows one under Wine. Empty where there is none.
std::vector<std::string> other_build();

/// The words that start the Windows program in the Wine prefix `prefix` instead of the usual.
std::vector<std::string> in_another_wine_prefix(const std::string& prefix);

/// The Wine prefix that the Windows program runs in; empty for the Linux program.
std::string wine_prefix();

/// The Wine server beside the Wine that runs the Windows program.
std::string wine_server();

/// Starts the program under test without waiting for it.
started_program start_velloth(const run_conditions& conditions = {});

/// Stores what the program has printed so far in `output`, without waiting. Returns false once
/// its standard output is closed.
bool output_so_far(started_program& started, std::string& output);

/// True once a started program has ended; it still waits to be collected by wait_for.
bool has_ended(const started_program& started);

/// Waits for a started program and returns its status and whole output.
program_run wait_for(started_program& started);
