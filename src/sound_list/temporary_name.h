// The names of the temporary files that a replacement writes beside its target, which every run
// of either build, and every run's sweep of what killed runs left, must agree on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A temporary file is named after the file it will replace, with this marker and six letters
// or digits: a name no user file is likely to have, and never a sound file's.
inline constexpr std::string_view temporary_marker = ".velloth-";

/// True when `entry` is a temporary file's name for the file `name`.
bool is_temporary_for(std::string_view entry, std::string_view name);

/// A temporary file's name for `name`, its six letters or digits drawn from `state`, which it
/// advances; `noise` (a clock, a process id) keeps two processes apart. The file is created
/// exclusively, so a repeat only costs a retry.
std::string temporary_name_for(std::string_view name, std::uint64_t& state, std::uint64_t noise);
