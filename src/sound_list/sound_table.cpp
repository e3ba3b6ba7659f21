#include "sound_list/sound_table.h"

#include "platform/platform.h"

std::string make_sound_key(std::string name) {
  upper_case_ascii(name);
  return name;
}

void register_sound(sound_table& table, std::string key, sound_record record) {
  // A stored list arrives in key order, so the end is nearly always the right place.
  table.insert_or_assign(table.end(), std::move(key), std::move(record));
}
