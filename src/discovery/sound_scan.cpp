#include "discovery/sound_scan.h"

#include <iostream>

#include "discovery/sound_header.h"
#include "platform/platform.h"
#include "run/run_state.h"
#include "sound_list/sound_list_file.h"

namespace {

void register_entry(sound_table& table, const found_file& entry) {
  if (entry.is_directory) return;
  std::int32_t unpacked_size = probe_sound_file(entry.name);
  if (unpacked_size == -1) return;
  // Written into the list, such a name would damage it for every later run.
  if (const char* reason = unstorable_name_reason(entry.name)) {
    std::cout << "Sound file `" << entry.name << "' skipped: its name holds " << reason << ".\n";
    return;
  }
  register_sound(table, make_sound_key(entry.name),
                 {entry.name, unpacked_size, static_cast<std::int32_t>(entry.size_low)});
  ++records_registered;
}

}  // namespace

void scan_sound_files(sound_table& table) {
  found_file entry;
  file_search* search = find_first_file(".acm", entry);
  if (search != nullptr) {
    try {
      do {
        register_entry(table, entry);
      } while (find_next_file(search, entry));
    } catch (...) {
      find_close(search);
      throw run_aborted;
    }
    find_close(search);
  }
  if (records_registered > 0) list_changed = true;
}
