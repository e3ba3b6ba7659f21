// Feeds arbitrary bytes to the list reader and checks what every load must hold: it ends in
// the program's own failure or yields a table, the same however many parts the text is read in,
// every key is the key of its record's name, and the table written out reads back as itself with
// a matching count.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "run/run_state.h"
#include "sound_list/sound_list_file.h"
#include "sound_list/sound_table.h"

namespace {

void require(bool property) {
  if (!property) std::abort();
}

// What a read of `bytes` in `parts` parts gave: the table, or the failure.
struct read_result {
  sound_table table;
  std::optional<run_aborted> failed;
};

read_result read_in(std::string_view bytes, std::size_t parts) {
  read_result result;
  try {
    read_sound_list_in_parts(bytes, result.table, parts);
  } catch (const run_aborted& failed) {
    result.failed = failed;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_result whole = read_in(bytes, 1);
  // Read in parts, a list gives what a read from its start gives, however the parts fall.
  for (std::size_t parts : {2u, 3u, 5u, 16u}) {
    read_result split = read_in(bytes, parts);
    require(split.table == whole.table && split.failed.has_value() == whole.failed.has_value());
    if (whole.failed) {
      require(split.failed->why == whole.failed->why && split.failed->name == whole.failed->name &&
              split.failed->token == whole.failed->token);
    }
  }
  if (whole.failed) {
    require(whole.failed->why == failure::header_damaged ||
            whole.failed->why == failure::record_damaged);
    return 0;
  }
  const sound_table& table = whole.table;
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
