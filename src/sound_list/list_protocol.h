// How runs share a list: taking it under the lock every run takes, sweeping what killed runs
// left, waiting for a replacement in progress, and replacing it and its backup so that another
// run, an interruption or a failed step never leaves less than a whole list. Written once, over
// the platform's file services.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

/// What a run got of the list.
enum class list_lock {
  held,          // open and locked, and its names still lead to that very file
  busy,          // another run holds the lock, or is replacing the list: try again
  not_writable,  // open for reading only: the user may not write it, or another program holds it
  unsupported,   // open for reading only: its file system has no record locks
  missing,       // no regular file opens under the name
};

/// The list as a run holds it, from its load to its save. Closes itself.
struct open_list {
  list_lock state = list_lock::missing;
  open_folder here;        // the working directory
  std::string opened_as;   // the name it was opened by, there
  open_folder folder;      // the folder it lies in: a link's target's
  std::string name;        // its name in that folder
  open_file file;          // holds the run's lock while held
  file_identity identity;  // of the file that was opened
  std::string bytes;       // its content, read whole once it was taken
  // Temporary files that the take found locked for longer than a replacement takes, and left.
  std::vector<std::string> left_alone;
};

/// What a run takes the list for: to replace it, removing what killed runs left beside it, or
/// only to read it, removing nothing (--check).
enum class list_purpose { replace, read };

/// What a run that waits for the list has seen of other runs' replacements.
struct replacement_watch {
  // Since when this wait has seen other runs' temporary files: since the first, or the first
  // after the list was found replaced.
  std::optional<std::chrono::steady_clock::time_point> temporaries_since;
  std::optional<file_identity> list_seen_as;  // what this wait last opened under the list's name
  bool replacing = false;                     // another run is replacing the list right now
  bool locked_seen = false;       // an attempt of this wait found the list locked by another run
  bool another_run_seen = false;  // a lock showed one: on the list, or on a temporary file
  bool list_seen = false;         // an attempt of this wait has opened the list
  std::optional<std::chrono::steady_clock::time_point> missing_since;  // since when it is gone
  // Since when it opens for reading only, after another run was seen.
  std::optional<std::chrono::steady_clock::time_point> read_only_since;
};

/// Reads `here`, the working directory, adding to `names` its entries that hold `part`, as
/// list_names does; the run reads it for its sounds in the same pass. False when it could not be
/// read to its end. A function, not a listing handed back: the scan probes as it reads, under
/// the take's lock, and 100,000 files took a third longer probed only after the read.
using working_folder_read = std::function<bool(const native_folder& here, std::string_view part,
                                               std::vector<std::string>& names)>;

/// One attempt to take the list `name` of the working directory: opens it and takes its lock,
/// then (held, to replace it) removes the temporary files that killed runs left beside it and,
/// of `backup_name`, in the working directory, which it reads with `read_here` where it is given
/// one. An attempt that ends held has made the last call of `read_here`. Busy while another run
/// holds it, and for five seconds from when it was first seen while each temporary file of another
/// run stays locked: that run may be replacing the list right now, or has just done so. A list that
/// this user may only read is busy, to read it, while a run holds its lock.
list_lock try_to_take_list(open_list& list, std::string_view name, std::string_view backup_name,
                           replacement_watch& watch, list_purpose purpose = list_purpose::replace,
                           const working_folder_read& read_here = {});

/// Takes the list as try_to_take_list does, waiting while it is busy (calling `waited` once,
/// after a second, where a lock has shown another run), and reads it whole into list.bytes. Missing
/// also for a list that cannot be read to its end. Held only where its last attempt made the last
/// call of `read_here`.
list_lock take_and_read_list(open_list& list, std::string_view name, std::string_view backup_name,
                             const std::function<void()>& waited,
                             list_purpose purpose = list_purpose::replace,
                             const working_folder_read& read_here = {});

/// True when both names of the list still lead to the file that is open.
bool list_is_in_place(const open_list& list);

/// True when the list is held, in place, and may be replaced by a rename, waiting a moment for
/// another program that has it open only briefly.
bool list_can_be_replaced(const open_list& list);

/// What back_up_and_replace_list could not do.
enum class replacement {
  done,
  backup_failed,  // nothing changed
  // The list as it was, or replaced where only a flush after its rename failed; the backup as
  // it was (put back where the list's rename failed after the backup's), or, where it could
  // not be put back or the list was replaced, in place, a complete copy of the list.
  list_failed,
};

/// Writes the whole content of a file that is being made to `file`, in as many writes as it
/// takes; false where one failed.
using content_writer = std::function<bool(native_file& file)>;

/// A content_writer that writes `bytes`, which must outlive it.
content_writer writing(std::string_view bytes);

/// Makes `backup_name`, a file of the working directory, the held list as it was: a second name
/// of the list's own file where it may have one, a complete copy of its bytes as
/// take_and_read_list read them otherwise. Then replaces the list with what `write_list` writes,
/// each by one rename of a complete, flushed temporary file with the list's metadata, beside its
/// target. Both temporary files are complete before the backup's rename, so a list that cannot
/// be written leaves the backup as it was; a list whose rename fails after the backup's puts the
/// earlier backup back, held open or read beforehand. Whatever stood at `backup_name` (a link, a
/// FIFO, a hard link to the list) is replaced, never written through; a file there that the user
/// may not write is refused. Writes nothing more once the list's names no longer lead to the
/// locked file. Durable once it returns done.
replacement back_up_and_replace_list(open_list& list, std::string_view backup_name,
                                     const content_writer& write_list);
