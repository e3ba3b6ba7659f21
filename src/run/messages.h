// Every message that the program prints, worded as its manual shows it: a word in capitals
// (N, M, NAME, TOKEN) stands for what the run puts in its place with fill().
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view banner_message =
    "Velloth v" VELLOTH_VERSION " - keeps sndlist.lst in step with the *.acm files here";
inline constexpr std::string_view waiting_message =
    "Waiting for another run in this directory to finish...";
inline constexpr std::string_view missing_list_message =
    "Cannot locate sound list file `sndlist.lst'.";
// The load report's line, which one of the next four ends.
inline constexpr std::string_view reading_message = "Reading sound list...";
inline constexpr std::string_view list_ok_message = " Ok";
inline constexpr std::string_view count_differs_message =
    " Actual count of sounds (N) differs from header: M";
inline constexpr std::string_view header_damaged_message = " Header is not a number.";
inline constexpr std::string_view record_damaged_message =
    " Record `NAME': number expected, found `TOKEN'.";
inline constexpr std::string_view skipped_white_space_message =
    "Sound file `NAME' skipped: its name holds white space.";
inline constexpr std::string_view skipped_end_of_text_message =
    "Sound file `NAME' skipped: its name holds the end-of-text byte 0x1A.";
inline constexpr std::string_view skipped_code_page_message =
    "Sound file `NAME' skipped: its name cannot be written in the OEM code page.";
inline constexpr std::string_view updated_message = "N record(s) updated.";
inline constexpr std::string_view no_changes_message = "No changes have been made.";
inline constexpr std::string_view backup_failed_message =
    "Cannot create backup file `sndlist.bak'.";
inline constexpr std::string_view write_failed_message =
    "Cannot write sound list file `sndlist.lst'.";
inline constexpr std::string_view no_record_locks_message =
    "Cannot lock sound list file `sndlist.lst': its file system has no record locks.";
inline constexpr std::string_view failed_message = "Errors encountered. Program terminated.";
inline constexpr std::string_view press_enter_message = "Press Enter to close this window.";

/// Every message as the manual shows it, the load report's endings after its beginning: what
/// the manual and the Windows README must each list.
std::vector<std::string> every_message();

/// `message` with its placeholders, in order, replaced by `values` made safe for a terminal
/// (escape_control_bytes), and a line end unless it is the load report's beginning.
std::string fill(std::string_view message, std::initializer_list<std::string_view> values = {});

/// `text` with each byte 0x00 to 0x1F and 0x7F written as \xHH, so that no name can hide
/// itself or steer the terminal; every other byte stays as it is.
std::string escape_control_bytes(std::string_view text);
