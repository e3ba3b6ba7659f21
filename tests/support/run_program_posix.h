// Runs the program from the POSIX side, as a process the test can watch and signal while it
// runs. The Windows program runs so too, under Wine, for the cases only the host can lay out.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "support/run_program.h"

struct started_program {
  pid_t pid = -1;
  int output = -1;  // the read end of standard output
  std::FILE* errors = nullptr;
  std::string output_read;  // what output_so_far has taken from the pipe
};

/// True when the program under test is the Windows one, run under Wine.
bool runs_under_wine();

/// Starts the program under test without waiting for it.
started_program start_velloth(const run_conditions& conditions = {});

/// Stores what the program has printed so far in `output`, without waiting. Returns false once
/// its standard output is closed.
bool output_so_far(started_program& started, std::string& output);

/// True once a started program has ended; it still waits to be collected by wait_for.
bool has_ended(const started_program& started);

/// Waits for a started program and returns its status and whole output.
program_run wait_for(started_program& started);
