#include "sound_list/sound_table.h"

std::string make_sound_key(std::string name) {
  // Only a to z: the "C" locale's upper-casing, whatever the system's locale, and bytes 0x80 to
  // 0xFF, which are letters in some code pages, stay as they are.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

void register_sound(sound_table& table, std::string key, sound_record record) {
  // A stored list arrives in key order, so for the load the end is nearly always the right
  // place; elsewhere the hint costs a comparison.
  table.insert_or_assign(table.end(), std::move(key), std::move(record));
}
