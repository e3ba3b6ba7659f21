// The sound list file: loading it into the table, checking its count, backing it up and
// rewriting it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sound_list/list_protocol.h"
#include "sound_list/run_aborted.h"
#include "sound_list/sound_table.h"

inline constexpr const char* sound_list_name = "sndlist.lst";
inline constexpr const char* sound_backup_name = "sndlist.bak";

/// Why a sound file must be skipped: its name cannot be a record's (the list has no quoting:
/// white space would split the name into tokens, and a 0x1A byte would end the list's text
/// there), or (on Windows) it has no exact form in the OEM code page.
enum class skip_reason { none, white_space, end_of_text, code_page };

/// Why the list cannot hold `name`, or none where it can.
skip_reason unstorable_name(std::string_view name);

/// Opens and locks the list in the working directory and reads it whole, waiting while another
/// run holds it (calling `waited` once it has waited a second). The open list holds the lock
/// until it is dropped. Throws run_aborted when the list is missing or cannot be read to its
/// end. A list that cannot be locked is still taken; the save then refuses it. Taken only to be
/// read, it leaves what killed runs left. The take reads the working directory with `read_here`
/// where it is given one, as take_and_read_list says.
open_list take_sound_list(list_purpose purpose, const working_folder_read& read_here,
                          const std::function<void()>& waited);

/// What the load found: the number of distinct records and the count that the list declares;
/// where they differ, the list must be rewritten.
struct load_report {
  std::size_t records;
  std::int32_t header;
  bool count_differs;
};

/// Fills `table` from the bytes of the taken `list`. Throws run_aborted, naming what it found,
/// when the list is damaged.
load_report load_sound_list(sound_table& table, const open_list& list);

/// True when a save of `table` would give `list` other bytes than it holds.
bool sound_list_would_change(const sound_table& table, const open_list& list);

/// A record that a save would add to the list (it has no `before`) or whose sizes it would change.
struct record_change {
  std::optional<sound_record> before;
  sound_record after;
};

/// The records of `table` that a save would add to the list that `list` holds, or whose sizes it
/// would change, in the order of the list it would write.
std::vector<record_change> changes_of_a_save(const sound_table& table, const open_list& list);

/// Copies `list` to the backup file, then replaces it with `table`, or writes nothing where
/// `table` would give the bytes that `list` holds. Throws run_aborted when
/// the list is not locked or no longer in place, or either step fails: the
/// list is then as it was, or new where only the flush after its rename failed, and the backup
/// as it was or a complete copy of the list.
void save_sound_list(const sound_table& table, open_list& list);

/// Registers the records held in `bytes`, the content of a list file, and returns its header
/// count (0 when there is no token at all). Throws run_aborted where a number is due but another
/// token stands. A long list is read a part on each core.
std::int32_t read_sound_list(std::string_view bytes, sound_table& table);

/// read_sound_list with the text read in up to `parts` parts, however short: what it registers
/// and throws is the same for any number of parts.
std::int32_t read_sound_list_in_parts(std::string_view bytes, sound_table& table,
                                      std::size_t parts);

/// Hands the list file content for `table` to `put`, in pieces of a few hundred KiB, in order: its
/// size, then each record in key order, every token on a line of its own ending in CR LF. Stops
/// once `put` returns false, and returns false then.
bool format_sound_list(const sound_table& table,
                       const std::function<bool(std::string_view piece)>& put);
