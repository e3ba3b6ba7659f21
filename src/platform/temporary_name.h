// The names of the program's temporary files, shared by the platform implementations.
#pragma once

#include <algorithm>
#include <string_view>

// A temporary file is named after the file it will replace, with this marker and six letters
// or digits: a name no user file is likely to have, and never a sound file's.
inline constexpr std::string_view temporary_marker = ".velloth-";
inline constexpr std::size_t temporary_letters = 6;

/// True when `entry` is a temporary file's name for the file `name`.
inline bool is_temporary_for(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(temporary_marker)) return false;
  entry.remove_prefix(temporary_marker.size());
  auto is_letter_or_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  return entry.size() == temporary_letters &&
         std::all_of(entry.begin(), entry.end(), is_letter_or_digit);
}
