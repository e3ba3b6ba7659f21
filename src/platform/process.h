// The process and its console: interruptions, which remove a run's temporary files, and the
// window that Explorer opens. One implementation file per operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/files.h"

/// Installs the handlers that make an interrupted run remove its temporary file before it ends
/// with the usual status of the interruption: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C,
/// Ctrl-Break and closing the console on Windows. Call once, before any file is written.
void install_interruption_handlers();

/// True when the program's console was made for it alone, as when Explorer starts it, and
/// standard input and output are that console: the window then closes when the program ends.
/// Never on POSIX, nor for a command prompt, a batch file or redirected streams.
bool console_closes_with_the_program();

/// Makes the interruption handlers remove `name` in `folder` (slot 0 or 1) if the run is
/// interrupted, or, for an empty `name`, no longer. Call it while interruptions are held.
void list_for_interruption(std::size_t slot, const native_folder& folder, std::string_view name);

/// Keeps the interruption handlers from running until release_interruptions, so that no file is
/// removed while it is created or renamed, nor left behind between the two.
void hold_interruptions();
void release_interruptions();

/// A number that tells this process from any other running now.
std::uint64_t process_number();
