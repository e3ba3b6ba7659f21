#include "sound_list/sound_table.h"

std::string make_sound_key(std::string name) {
  for (char& c : name) c = key_char(c);
  return name;
}

void register_in_order(sound_table& table, ordered_insertion& at, std::string key,
                       sound_record record) {
  if (at.last != table.end() && at.last->first == key) {
    at.last->second = std::move(record);
    return;
  }
  // A few steps forward, or else a search from the root: few keys come between two of a long
  // list's, and many between two sounds of a small folder.
  for (int step = 0; at.next != table.end() && at.next->first < key; ++step) {
    if (step == 4) {
      at.next = table.lower_bound(key);
      break;
    }
    ++at.next;
  }
  if (at.next != table.end() && at.next->first == key) {
    at.next->second = std::move(record);
    at.last = at.next;
    return;
  }
  // Never a step from the new record: from the table's last, that climbs the whole tree.
  at.last = table.emplace_hint(at.next, std::move(key), std::move(record));
}

void register_sound(sound_table& table, std::string key, sound_record record) {
  // A table built in key order takes no search at the end; elsewhere the hint costs a
  // comparison. The load and the scan register their runs with register_in_order.
  table.insert_or_assign(table.end(), std::move(key), std::move(record));
}
