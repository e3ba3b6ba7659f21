// The sound list file: loading it into the table, checking its count, backing it up and
// rewriting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sound_list/list_protocol.h"
#include "sound_list/run_aborted.h"
#include "sound_list/sound_table.h"

inline constexpr const char* sound_list_name = "sndlist.lst";
inline constexpr const char* sound_backup_name = "sndlist.bak";

/// The message that skips a sound file because `name` cannot be a record's name, or an empty
/// one when it can. The list has no quoting: white space would split the name into tokens, and
/// a 0x1A byte would end the list's text there.
std::string_view unstorable_name_message(std::string_view name);

/// What the load found: the list, held as the take left it, and whether its header count
/// differs from the number of distinct records, so that it must be rewritten.
struct loaded_list {
  open_list list;
  bool count_differs = false;
};

/// Opens and locks the list in the working directory, waiting while another run holds it (with a
/// line once it has waited a second), fills `table` from it and prints the load report. The
/// open list holds the lock until it is dropped. Throws run_aborted, after its message, when the
/// list is missing, unreadable or damaged. A list that cannot be locked is still loaded; the
/// save then refuses it. Taken only to be read, it leaves what killed runs left. The take reads
/// the working directory with `read_here` where it is given one, as take_and_read_list says.
loaded_list load_sound_list(sound_table& table, list_purpose purpose = list_purpose::replace,
                            const working_folder_read& read_here = {});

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
/// `table` would give the bytes that `list` holds. Throws run_aborted, after
/// its message, when the list is not locked or no longer in place, or either step fails: the
/// list is then as it was, or new where only the flush after its rename failed, and the backup
/// as it was or a complete copy of the list.
void save_sound_list(const sound_table& table, open_list& list);

/// Registers the records held in `bytes`, the content of a list file, and returns its header
/// count (0 when there is no token at all). Where a number is due but another token stands,
/// prints the rest of the load report line and throws run_aborted.
std::int32_t read_sound_list(std::string_view bytes, sound_table& table);

/// Returns the list file content for `table`: its size, then each record in key order, every
/// token on a line of its own ending in CR LF.
std::string format_sound_list(const sound_table& table);
