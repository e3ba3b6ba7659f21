#include "discovery/sound_header.h"

#include "platform/scan_services.h"

namespace {

constexpr std::uint32_t acm_signature = 0x01032897;

std::uint32_t little_endian_32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::int32_t probe_sound_file(found_file& entry) {
  unsigned char header[sound_header_size];
  if (!read_found_file(entry, header, sizeof header)) return -1;
  if (little_endian_32(header) != acm_signature) return -1;
  // Twice the count, modulo 2^32: always even, so a real sound file never yields -1.
  return static_cast<std::int32_t>(little_endian_32(header + 4) * 2u);
}
