// Recognising an ACM sound file by its 8-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/scan_services.h"

/// The bytes of an ACM sound file's header: all that a probe reads.
constexpr std::size_t sound_header_size = 8;

/// Returns the unpacked size of the ACM sound file that the search found as `entry` (its sample
/// count times 2, wrapped to a signed 32-bit value), or -1 when the file cannot be opened, holds
/// fewer than 8 bytes or lacks the ACM signature. Completes entry.size_low. Reads nothing past
/// the header.
std::int32_t probe_sound_file(found_file& entry);
