// What both platform implementations must agree on, so that a Linux run and a Windows run in
// one folder see each other: the temporary files' names and the byte that a run locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

// A temporary file is named after the file it will replace, with this marker and six letters
// or digits: a name no user file is likely to have, and never a sound file's.
inline constexpr std::string_view temporary_marker = ".velloth-";
inline constexpr std::size_t temporary_letters = 6;

// One byte far beyond the end of any list: a record lock there never blocks a reader, not even
// under Windows' mandatory range locks, and Wine maps it to the same POSIX record lock.
inline constexpr std::uint64_t lock_offset = std::uint64_t{1} << 62;

/// True when `entry` is a temporary file's name for the file `name`.
template <typename character>
bool is_temporary_for(std::basic_string_view<character> entry,
                      std::basic_string_view<character> name) {
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  for (char c : temporary_marker) {
    if (entry.empty() || entry.front() != static_cast<character>(c)) return false;
    entry.remove_prefix(1);
  }
  auto is_letter_or_digit = [](character c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  return entry.size() == temporary_letters &&
         std::all_of(entry.begin(), entry.end(), is_letter_or_digit);
}

/// Six letters or digits drawn from `state`, which it advances; `noise` (a clock, a process
/// id) keeps two processes apart. The file is created exclusively, so a repeat only costs a
/// retry.
template <typename character>
std::basic_string<character> temporary_letters_from(std::uint64_t& state, std::uint64_t noise) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  state = state * 6364136223846793005ull + noise + 1442695040888963407ull;
  std::basic_string<character> result;
  for (std::uint64_t bits = state >> 16; result.size() < temporary_letters; bits /= 62) {
    result += static_cast<character>(letters[bits % 62]);
  }
  return result;
}
