// What the stages of one run tell each other. Both values start the run cleared.
#pragma once

#include <cstdint>

/// The program's one failure signal: a stage that cannot go on throws this value, after its own
/// message where it has one (the scan of a directory that cannot be read to its end has none),
/// and the run driver reports the error.
inline constexpr int run_aborted = -1;

/// Set when the list must be rewritten; never cleared during a run.
extern bool list_changed;

/// How many sound files the directory scan registered.
extern std::int32_t records_registered;
