// The byte that every run of either build locks on a list, so that a Linux run and a Windows run
// in one folder see each other's lock.
#pragma once

#include <cstdint>

// One byte far beyond the end of any list: a record lock there never blocks a reader, not even
// under Windows' mandatory range locks, and Wine maps it to the same POSIX record lock.
inline constexpr std::uint64_t lock_offset = std::uint64_t{1} << 62;
