// Every text that the program prints, worded as its manual shows it: a word in capitals
// (N, M, NAME, TOKEN) stands for what the run puts in its place with fill().
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sound_list/sound_list_file.h"

// The one catalogue: each message's name and text. The load report's line is its beginning,
// reading_message, and one of the endings that begin with a blank.
// clang-format off
#define VELLOTH_MESSAGES(message)                                                                 \
  message(banner_message,                                                                        \
          "Velloth v" VELLOTH_VERSION " - keeps sndlist.lst in step with the *.acm files here")  \
  message(waiting_message, "Waiting for another run in this directory to finish...")             \
  message(missing_list_message, "Cannot locate sound list file `sndlist.lst'.")                  \
  message(reading_message, "Reading sound list...")                                              \
  message(list_ok_message, " Ok")                                                                \
  message(count_differs_message, " Actual count of sounds (N) differs from header: M")           \
  message(header_damaged_message, " Header is not a number.")                                    \
  message(record_damaged_message, " Record `NAME': number expected, found `TOKEN'.")             \
  message(skipped_white_space_message, "Sound file `NAME' skipped: its name holds white space.") \
  message(skipped_end_of_text_message,                                                           \
          "Sound file `NAME' skipped: its name holds the end-of-text byte 0x1A.")                \
  message(skipped_code_page_message,                                                             \
          "Sound file `NAME' skipped: its name cannot be written in the OEM code page.")         \
  message(updated_message, "N record(s) updated.")                                               \
  message(would_add_message, "Record `NAME' would be added: unpacked size N, file size M.")       \
  message(would_change_message,                                                                  \
          "Record `NAME' would change: unpacked size N to M, file size N to M.")                 \
  message(would_update_message, "N record(s) would be updated.")                                 \
  message(no_changes_message, "No changes have been made.")                                      \
  message(backup_failed_message, "Cannot create backup file `sndlist.bak'.")                     \
  message(write_failed_message, "Cannot write sound list file `sndlist.lst'.")                   \
  message(no_record_locks_message,                                                               \
          "Cannot lock sound list file `sndlist.lst': its file system has no record locks.")     \
  message(failed_message, "Errors encountered. Program terminated.")                             \
  message(press_enter_message, "Press Enter to close this window.")
// clang-format on

#define VELLOTH_MESSAGE_CONSTANT(name, text) inline constexpr std::string_view name = text;
VELLOTH_MESSAGES(VELLOTH_MESSAGE_CONSTANT)
#undef VELLOTH_MESSAGE_CONSTANT

// The answers to --help, in the words of each system's build, and to --version.
// clang-format off
#define VELLOTH_USAGE(program, manual)                                                          \
  "Usage: " program " [--check]\n"                                                              \
  "Keeps sndlist.lst in step with the ACM sound files (*.acm) of the current directory:\n"      \
  "registers every sound file found there, backs the old list up to sndlist.bak and\n"          \
  "rewrites the list. It works on the current directory and takes no other arguments.\n"        \
  "  --check         change nothing: exit with 0 when the list is in step, 1 when a run\n"     \
  "                  would rewrite it, 2 when the check cannot be made\n"                       \
  "  --help, -h, /?  show this text and change nothing\n"                                      \
  "  --version       show the version and change nothing\n"                                    \
  "The manual: " manual ".\n"
// clang-format on
inline constexpr std::string_view posix_usage_text =
    VELLOTH_USAGE("velloth", "man velloth, and man 5 sndlist.lst for the list's format");
inline constexpr std::string_view windows_usage_text =
    VELLOTH_USAGE("velloth.exe", "README.txt, which comes with the program");
#undef VELLOTH_USAGE
inline constexpr std::string_view version_text =
    "Velloth " VELLOTH_VERSION
    "\n"
    "Copyright (c) " VELLOTH_COPYRIGHT_YEAR
    " The Velloth authors. Released under the MIT licence.\n";

/// Every message as the manual shows it, the load report's endings after its beginning: what
/// the manual and the Windows README must each list.
std::vector<std::string> every_message();

/// The message that tells that a sound file was skipped for `why`.
std::string_view skipped_message(skip_reason why);

/// `message` with its placeholders, in order, replaced by `values` made safe for a terminal
/// (escape_control_bytes), and a line end unless it is the load report's beginning.
std::string fill(std::string_view message, std::initializer_list<std::string_view> values = {});

/// `text` with each byte 0x00 to 0x1F and 0x7F written as \xHH, so that no name can hide
/// itself or steer the terminal; every other byte stays as it is.
std::string escape_control_bytes(std::string_view text);
