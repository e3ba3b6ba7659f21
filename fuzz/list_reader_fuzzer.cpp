// Feeds arbitrary bytes to the list reader and checks what every load must hold: it ends in
// the program's own failure or yields a table, every key is the key of its record's name, and
// the table written out reads back as itself with a matching count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run/run_state.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

namespace {

void require(bool property) {
  if (!property) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sound_table table;
  try {
    read_sound_list(bytes, table);
  } catch (const run_aborted& failed) {
    require(failed.why == failure::header_damaged || failed.why == failure::record_damaged);
    return 0;
  }
  for (const auto& [key, record] : table) require(make_sound_key(record.display_name) == key);

  std::string written;
  format_sound_list(table, [&](std::string_view piece) {
    written += piece;
    return true;
  });
  sound_table reread;
  std::int32_t header = read_sound_list(written, reread);
  require(reread == table);
  require(header >= 0 && static_cast<std::size_t>(header) == table.size());
  return 0;
}
