/*
 * Checks how the first eight bytes of a sound file become an unpacked size: probe_sound_file
 * returns twice the stored sample count, or -1 where the signature or the length is wrong. The
 * same cases run with and without reading ahead, because both ways must agree.
 */
#include <gtest/gtest.h>

#include <vector>

#include "discovery/sound_header.h"
#include "support/scratch_directory.h"

namespace {

using SoundHeader = scratch_directory_test;

TEST_F(SoundHeader, ProbeReadsTheSignatureAndTwiceTheSampleCount) {
  struct {
    const char* name;
    std::string bytes;
    // The doubled count is kept to 32 bits and read as signed: 0xFFFFFFFF doubled is 0x1FFFFFFFE,
    // which leaves 0xFFFFFFFE, or -2.
    std::int32_t expected;
  } cases[] = {
      {"count 300", acm_header(300), 600},
      {"count 0", acm_header(0), 0},
      {"count 0x40000000", acm_header(0x40000000), -2147483647 - 1},
      {"count 0x80000000", acm_header(0x80000000), 0},
      {"count 0xFFFFFFFF", acm_header(0xFFFFFFFF), -2},
      {"data after the header", acm_header(7) + "rest of the sound", 14},
      {"signature in big-endian order", std::string("\x01\x03\x28\x97\x2c\x01\0\0", 8), -1},
      {"empty file", "", -1},
      {"7 bytes", acm_header(300).substr(0, 7), -1},
      {"text", "not a sound file", -1},
  };
  // A probe reads the file held open since its read was started ahead as it reads one it opens.
  for (bool read_ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(read_ahead ? "read ahead" : "opened by the probe");
      write_file("probe.acm", c.bytes);
      std::vector<found_file> found = found_files(".acm");
      ASSERT_EQ(found.size(), 1u) << c.name;
      found_file& entry = found.front();
      if (read_ahead) start_reading_found_files(found, sound_header_size);
      EXPECT_EQ(probe_sound_file(entry), c.expected) << c.name;
      // The size is filled in even where the probe gives -1: the 7-byte file must report 7.
      EXPECT_EQ(entry.size_low, c.bytes.size()) << c.name;
      EXPECT_FALSE(entry.opened) << c.name << ": the probe closes it";
    }
  }
  found_file absent{.name = "absent.acm"};
  EXPECT_EQ(probe_sound_file(absent), -1);
}

}  // namespace
