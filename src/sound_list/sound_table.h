// The in-memory sound list: one record per sound, keyed by its upper-cased file name.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>

struct sound_record {
  std::string display_name;  // the file name in the letter case it was last seen in
  std::int32_t unpacked_size = 0;
  std::int32_t file_size = 0;

  bool operator==(const sound_record&) const = default;
};

/// Keys compare as unsigned bytes, shorter first when one begins the other: std::string's
/// order, because char_traits<char> compares as unsigned char. A run's table takes its nodes
/// from a buffer of its own (a list may hold a million records); any other from the heap.
using sound_table = std::pmr::map<std::string, sound_record>;

/// Returns `name` with a to z upper-cased; no other byte changes.
std::string make_sound_key(std::string name);

/// Adds `key` if it is absent, then replaces its whole record with `record`.
void register_sound(sound_table& table, std::string key, sound_record record);
