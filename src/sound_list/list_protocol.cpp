#include "sound_list/list_protocol.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "sound_list/temporary_name.h"

namespace {

using namespace std::chrono_literals;

// A replacement in progress keeps its temporary file locked for moments; one locked for longer
// is somebody else's doing, and no longer keeps a run waiting.
constexpr auto longest_replacement = 5s;

// An NFS client may answer for a moment that a list which another client has just replaced is
// missing: a list that this wait saw is missing only once it has stayed so for this long.
constexpr auto longest_vanishing = 2s;

// How long a step waits for another program's brief open of a file to end: a run's, trying a
// lock, or a virus scanner's.
constexpr auto patience_with_other_programs = 1s;
// How long a rename onto a closed file is tried again while it is refused: an SMB server
// answers so for longer while it breaks a lease.
constexpr auto patience_for_a_closed_target = 5s;
// How long a run that closed the list for its renames waits for nobody to have it open: waiting
// runs that were opening it just then let go of it one after another, each after a look for
// this run's new list, which takes a while where every call is slow (Wine on NFS: over a second
// for a few runs). Well short of longest_replacement, so that the renames still come before
// other runs stop waiting for this one.
constexpr auto patience_with_a_closed_list = 3s;

// True while `watch` has seen other runs' temporary files for less than longest_replacement,
// counting from now where it has seen none. One span for them all: a co-user who put a new one
// there every second would otherwise hold every run for ever.
bool newly_seen(replacement_watch& watch) {
  auto now = clock_now();
  if (!watch.temporaries_since) watch.temporaries_since = now;
  return now - *watch.temporaries_since < longest_replacement;
}

// True when one of the `live` temporary files may still be a replacement in progress.
bool replacement_in_progress(const std::vector<std::string>& live, replacement_watch& watch) {
  return !live.empty() && newly_seen(watch);
}

// Where another file than before now stands under the list's name, the replacement that this
// wait waited for is done, and the temporary files seen next may be the next run's.
void note_the_list(replacement_watch& watch, const file_identity& identity) {
  if (watch.list_seen_as && *watch.list_seen_as != identity) watch.temporaries_since.reset();
  watch.list_seen_as = identity;
}

bool is_gone(const native_folder& folder, const std::string& name) {
  file_identity there;
  return identity_at(folder, name, false, there) == lookup::absent;
}

// True while `watch` has seen other runs' temporary files for less than longest_replacement: a
// temporary file in `folder` is then left unopened. Where another client's open waits on the server
// for the client that holds the file, a server can lose the open that waits so while its holder
// renames the file into place (Samba 4.17: the open, and the run, then wait for ever); no
// replacement keeps its file for long.
bool too_new_to_open(const native_folder& folder, replacement_watch* watch) {
  return watch != nullptr && is_a_linux_smb_mount(folder) && newly_seen(*watch);
}

// True when `entry` in `folder` is a name of the list that this run holds (`held`).
bool is_the_held_list(const native_folder& folder, const std::string& entry,
                      const file_identity* held) {
  file_identity there;
  return held != nullptr && identity_at(folder, entry, false, there) == lookup::found &&
         there == *held;
}

// Removes, if `remove`, the temporary files of `names` among the `entries` of `folder` that
// killed runs left: regular files only, never a link or what it leads to. Adds a live run's,
// locked or gone since the listing, to `live`, and one that is too_new_to_open for `watch`.
void sweep_entries(const native_folder& folder, const std::vector<std::string>& entries,
                   std::initializer_list<std::string_view> names, bool remove,
                   std::vector<std::string>& live, replacement_watch* watch,
                   const file_identity* held = nullptr) {
  for (const std::string& entry : entries) {
    bool ours = false;
    for (std::string_view name : names) ours = ours || is_temporary_for(entry, name);
    if (!ours || !is_regular_file_at(folder, entry)) continue;
    if (too_new_to_open(folder, watch)) {
      live.push_back(entry);
      continue;
    }
    // One that is gone since the listing, or by the time it is removed, was most likely renamed
    // into place just now: the list that this run holds may be the one it replaced, which a
    // share's cached attributes can still show under the name. A share may also tell a lock
    // on such a file no more. One that is a name of the held list is a killed run's backup,
    // which this run's own lock shows as locked.
    switch (is_the_held_list(folder, entry, held) ? lock_seen::free : lock_at(folder, entry)) {
      case lock_seen::locked:
        if (watch) watch->another_run_seen = true;
        [[fallthrough]];
      case lock_seen::gone:
        live.push_back(entry);
        break;
      case lock_seen::free:
        if (remove && !remove_at(folder, entry) && is_gone(folder, entry)) live.push_back(entry);
        break;
    }
  }
}

// sweep_entries over a listing of `folder`; false where it could not be read to its end.
bool sweep(const native_folder& folder, std::initializer_list<std::string_view> names, bool remove,
           std::vector<std::string>& live, replacement_watch* watch = nullptr) {
  std::vector<std::string> entries;
  bool listed = list_names(folder, temporary_marker, entries);
  sweep_entries(folder, entries, names, remove, live, watch);
  return listed;
}

// The leftovers of the list lie beside it, those of the backup in the working directory, which
// `read_here` reads where it is given: one pass where that is the same folder. For a run that
// holds the list's lock.
std::vector<std::string> sweep_both(const open_list& list, std::string_view backup_name,
                                    bool remove, const working_folder_read& read_here,
                                    replacement_watch& watch) {
  std::vector<std::string> here_entries;
  if (read_here) {
    read_here(*list.here, temporary_marker, here_entries);
  } else {
    list_names(*list.here, temporary_marker, here_entries);
  }
  std::vector<std::string> live;
  if (is_same_folder(*list.folder, *list.here)) {
    sweep_entries(*list.here, here_entries, {list.name, backup_name}, remove, live, &watch,
                  &list.identity);
  } else {
    sweep(*list.folder, {list.name}, remove, live, &watch);
    sweep_entries(*list.here, here_entries, {backup_name}, remove, live, &watch, &list.identity);
  }
  return live;
}

// The locked temporary files of `name` in `folder`, and those too_new_to_open for `watch`,
// removing nothing.
std::vector<std::string> live_temporaries(const native_folder& folder, std::string_view name,
                                          replacement_watch& watch) {
  std::vector<std::string> live;
  sweep(folder, {name}, false, live, &watch);
  return live;
}

// True when a temporary file of `name` lies in `folder`, a live run's or a leftover, or lay
// there at the listing and was renamed away since (an SMB client's replacement); no run makes a
// folder.
bool has_temporaries(const native_folder& folder, std::string_view name) {
  std::vector<std::string> entries;
  list_names(folder, temporary_marker, entries);
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return is_temporary_for(entry, name) &&
           (is_regular_file_at(folder, entry) || is_gone(folder, entry));
  });
}

// True while another run's temporary file for the list, beside it, may be a replacement in
// progress.
bool another_replacement_in_progress(const open_list& list, replacement_watch& watch) {
  watch.replacing =
      replacement_in_progress(live_temporaries(*list.folder, list.name, watch), watch);
  return watch.replacing;
}

list_lock give_up(open_list& list, list_lock state) {
  list.file.reset();
  list.state = state;
  return state;
}

list_lock held_or_busy(open_list& list, std::string_view backup_name, replacement_watch& watch,
                       list_purpose purpose, const working_folder_read& read_here) {
  switch (try_lock(*list.file)) {
    case lock_state::busy:
      watch.locked_seen = watch.another_run_seen = true;
      // Where each open may wait on the server for the holder's lease, the list stays open for
      // the next attempt: a server can lose opens that wait so together, as those of several
      // runs through one mount (Samba 4.17: they, and the runs, then wait for ever).
      if (is_a_linux_smb_mount(*list.folder)) return list.state = list_lock::busy;
      return give_up(list, list_lock::busy);
    case lock_state::unsupported:
      return list.state = list_lock::unsupported;
    case lock_state::held:
      break;
  }
  // The run that held the lock may have closed the list for its rename meanwhile: looked for
  // again before the longer read of the folder, so that this run holds it only for a moment.
  if (watch.locked_seen && another_replacement_in_progress(list, watch)) {
    return give_up(list, list_lock::busy);
  }
  bool remove = purpose == list_purpose::replace;
  std::vector<std::string> live = sweep_both(list, backup_name, remove, read_here, watch);
  watch.replacing = replacement_in_progress(live, watch);
  if (watch.replacing || !list_is_in_place(list)) return give_up(list, list_lock::busy);
  list.left_alone = std::move(live);
  return list.state = list_lock::held;
}

// True while a list that an earlier attempt of this wait opened has been missing for less than
// longest_vanishing.
bool vanishing_for_a_moment(replacement_watch& watch) {
  if (!watch.list_seen) return false;
  auto now = clock_now();
  if (!watch.missing_since) watch.missing_since = now;
  return now - *watch.missing_since < longest_vanishing;
}

// True while a list that a run waiting on another now opens for reading only has done so for
// less than longest_vanishing: a replacement on another machine may be passing over it (Wine on
// NFS refuses the open for writing then), after which the user may write it again.
bool read_only_for_a_moment(replacement_watch& watch) {
  if (!watch.locked_seen) return false;
  auto now = clock_now();
  if (!watch.read_only_since) watch.read_only_since = now;
  return now - *watch.read_only_since < longest_vanishing;
}

// Takes the list, waiting while another run holds it; says so once it has waited a second,
// unless `announced` says that an earlier wait of the same take did.
list_lock wait_for_the_list(open_list& list, std::string_view name, std::string_view backup_name,
                            const std::function<void()>& waited, bool& announced,
                            list_purpose purpose, const working_folder_read& read_here) {
  auto start = clock_now();
  replacement_watch watch;
  list_lock state;
  while ((state = try_to_take_list(list, name, backup_name, watch, purpose, read_here)) ==
             list_lock::busy ||
         (state == list_lock::missing && vanishing_for_a_moment(watch))) {
    // Only a lock shows another run: a look for one that may be about to show is silent.
    if (!announced && watch.another_run_seen && clock_now() - start >= 1s) {
      waited();
      announced = true;
    }
    pause_for(20ms);
  }
  return state;
}

// Tries `step` every 5 ms, for up to `patience`, while it is refused for now.
template <typename step_function>
bool patiently(std::chrono::milliseconds patience, step_function step) {
  auto deadline = clock_now() + patience;
  for (;;) {
    permission answer = step();
    if (answer != permission::not_now) return answer == permission::yes;
    if (clock_now() >= deadline) return false;
    pause_for(5ms);
  }
}

// Opens `name`, for writing where it may, trying again for a moment while another program's open
// refuses it (a run about to rename onto it, a virus scanner), then for reading alone.
opened open_patiently(std::string_view name, open_file& file, open_folder& where,
                      std::string& name_there) {
  opened how = opened::not_now;
  for (bool for_writing : {true, false}) {
    patiently(patience_with_other_programs, [&] {
      how = open_following_links(name, for_writing, file, where, name_there);
      return how == opened::not_now ? permission::not_now : permission::yes;
    });
    if (how != opened::not_now) return how;
  }
  return opened::missing;
}

// A temporary file for `name` in `folder`, which the interruption handlers know as `slot`.
struct temporary_file {
  const native_folder* folder;
  std::string name;
  std::size_t slot;
  std::string temporary;
  open_file file;
  std::chrono::steady_clock::time_point created{};
  bool flush_started = false;  // and left for finish_flush
  bool in_place = false;       // renamed onto its target
};

// Creates a fresh temporary file, listed for the interruption handlers from its creation on.
template <typename maker>
bool create_temporary(temporary_file& file, maker make) {
  std::uint64_t state = process_number();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto noise = static_cast<std::uint64_t>(clock_now().time_since_epoch().count());
    file.temporary = temporary_name_for(file.name, state, noise);
    hold_interruptions();
    creation made = make();
    if (made == creation::created) list_for_interruption(file.slot, *file.folder, file.temporary);
    release_interruptions();
    file.created = clock_now();
    if (made != creation::exists) return made == creation::created;
  }
  return false;
}

// Flushes the temporary file; where the system can start a flush and return, and renames need
// no closed target, only starts it, for finish_flush, so that the backup's and the new list's
// writes reach the disk together (one journal commit on ext4, not two). Where renames need a
// closed target, other runs count how long the new list has stood locked before they go on:
// made before the backup's flush, it let one go on while this run still held its renamed backup
// open.
bool begin_flush(temporary_file& file) {
  file.flush_started = !is_a_linux_smb_mount(*file.folder) && start_flush(*file.file);
  return file.flush_started || flush(*file.file);
}

bool finish_flush(temporary_file& file) { return !file.flush_started || flush(*file.file); }

// Writes a new temporary file with `write`, gives it the metadata of `like`, and begins its
// flush. The file is locked as the list is: a run that renames onto a closed list leaves the
// list unlocked for a moment, and the locked temporary file then tells other runs that it is
// being replaced; an unlocked one would be a killed run's leftover to them.
bool prepare(temporary_file& file, const content_writer& write, const native_file& like) {
  auto make = [&] { return create_new_file(*file.folder, file.temporary, file.file); };
  return create_temporary(file, make) && try_lock(*file.file) == lock_state::held &&
         write(*file.file) && copy_metadata(like, *file.file) && begin_flush(file);
}

// Puts the temporary file in place with `rename` if `ok`, removes it otherwise, and unlists it.
template <typename rename_step>
bool finish(temporary_file& file, bool ok, rename_step rename) {
  hold_interruptions();
  ok = ok && rename();
  if (!ok) remove_at(*file.folder, file.temporary);
  list_for_interruption(file.slot, *file.folder, {});
  release_interruptions();
  return ok;
}

// Puts the temporary file in place, then flushes its folder and, for FAT, where a renamed
// file's entry reaches the disk only with the file, the file again. A file put in place stays
// open until it is discarded.
template <typename rename_step>
bool put_in_place(temporary_file& file, rename_step rename) {
  file.in_place = finish(file, true, rename);
  if (!file.in_place) file.file.reset();
  return file.in_place && flush_folder(*file.folder) &&
         (folder_flush_suffices(*file.folder) || flush(*file.file));
}

// Removes the temporary file unless it was put in place, and closes it.
void discard(temporary_file& file) {
  if (file.file && !file.in_place) finish(file, false, [] { return false; });
  file.file.reset();
}

// Where the list may have a second name, that name becomes the backup: the list's own bytes and
// metadata, nothing to write, and nothing for the list's replacement to free, where the close
// of a replaced file waits for the disk to discard what it frees. The list's lock is on the same
// file. Not where the backup's name leads to the list already, which a rename onto it would
// leave as it is; nor on a Linux SMB mount, whose server refuses a rename onto a file that is
// open anywhere, as the list then would be through its second name.
bool link_backup(temporary_file& backup, const open_list& list) {
  if (is_a_linux_smb_mount(*list.folder) || is_a_linux_smb_mount(*backup.folder)) return false;
  auto make = [&] {
    return create_second_name(*list.folder, list.name, *backup.folder, backup.temporary,
                              backup.file);
  };
  if (!create_temporary(backup, make)) return false;
  file_identity linked;
  if (identity_of(*backup.file, linked) && linked == list.identity &&
      !is_the_held_list(*backup.folder, backup.name, &list.identity)) {
    return true;
  }
  discard(backup);
  return false;
}

// Renames the temporary file onto its target, which may be open: needs_no_target where it must be
// closed first, as where another program's open stands in the way. Where Linux's SMB client
// meets a server's refusal, it would delete the target and rename after: a crash between them
// would lose the file.
rename_result rename_onto_open(temporary_file& file) {
  if (is_a_linux_smb_mount(*file.folder)) return rename_result::needs_no_target;
  rename_result renamed = rename_open_file(*file.file, *file.folder, file.temporary, file.name);
  return renamed == rename_result::refused ? rename_result::needs_no_target : renamed;
}

// Renames the temporary file onto its closed target, tried again while another program's open
// handle refuses it and `target()` says that the name may be replaced. An SMB server refuses a
// rename onto a name pending deletion, which another run's open of the list leaves it in for a
// moment, with any error.
template <typename target_check>
bool rename_onto_closed(temporary_file& file, target_check target) {
  return patiently(patience_for_a_closed_target, [&] {
    permission may = target();
    if (may != permission::yes) return may;
    switch (rename_onto_closed_file(*file.folder, file.temporary, file.name)) {
      case rename_result::done:
        return permission::yes;
      case rename_result::refused:
        return permission::not_now;
      case rename_result::failed:
        return is_a_linux_smb_mount(*file.folder) ? permission::not_now : permission::no;
      default:
        return permission::no;
    }
  });
}

// Right before each try of a rename onto the closed list, its name must lead to the list that
// was loaded, or to nothing, where an SMB client has deleted it: another run may have taken the
// closed list's lock and replaced it.
permission still_the_loaded_list(const open_list& list) {
  file_identity there;
  switch (identity_at(*list.folder, list.name, false, there)) {
    case lookup::found:
      return there == list.identity ? permission::yes : permission::no;
    case lookup::absent:
      return permission::yes;
    case lookup::unsettled:
      return permission::not_now;
  }
  return permission::no;
}

// Whether this run may still rename onto the list that it closed. No other run goes on past
// this run's new list before that has stood locked five seconds; after that, not while another
// run may be replacing the list, having taken its lock since, with its new list locked beside
// it, or having replaced it; the locked leftovers that this run's take left alone are no such
// run. A lock that is held now may be another run's try, which lets go of it at once when it
// finds this run's new list. A folder that cannot be read may hold such a run.
permission may_rename_onto_the_closed_list(const open_list& list, const temporary_file& own) {
  if (clock_now() - own.created >= longest_replacement) {
    std::vector<std::string> live;
    if (!sweep(*list.folder, {list.name}, false, live)) return permission::no;
    for (const std::string& name : live) {
      bool left_alone =
          std::find(list.left_alone.begin(), list.left_alone.end(), name) != list.left_alone.end();
      if (name != own.temporary && !left_alone) return permission::no;
    }
    if (lock_at(*list.folder, list.name) == lock_seen::locked) return permission::not_now;
  }
  return still_the_loaded_list(list);
}

// Where the system renames onto no open file, the list is closed before the backup's rename,
// and the backup replaced only once nobody else has the list open: a program that holds it
// open, with any sharing mode, would refuse the list's rename after the backup's. The new
// list is locked from its creation, so a run that takes the old one's lock meanwhile finds it
// and waits. Closed, the list no longer keeps a backup that is a link to it from being replaced.
bool close_for_renames(open_list& list) {
  if (!list_is_in_place(list)) return false;
  give_up(list, list_lock::missing);
  return patiently(patience_with_a_closed_list,
                   [&] { return may_be_renamed_onto(*list.folder, list.name); });
}

// The list is replaced only while its names lead to the locked file, or, once closed, to the
// file that was loaded.
bool put_list_in_place(temporary_file& new_list, open_list& list) {
  return put_in_place(new_list, [&] {
    if (list.file) {
      if (!list_is_in_place(list)) return false;
      rename_result renamed = rename_onto_open(new_list);
      if (renamed != rename_result::needs_no_target) return renamed == rename_result::done;
      give_up(list, list_lock::missing);
    }
    return rename_onto_closed(new_list,
                              [&] { return may_rename_onto_the_closed_list(list, new_list); });
  });
}

// Renames the backup's temporary file onto whatever stands at its name.
bool rename_backup(temporary_file& backup) {
  rename_result renamed = rename_onto_open(backup);
  if (renamed != rename_result::needs_no_target) return renamed == rename_result::done;
  return rename_onto_closed(backup, [] { return permission::yes; });
}

// The earlier backup, where a regular file of its own stands at the backup's name: put back
// where the list cannot be replaced once the backup has been. Held open where a rename may
// replace an open file, which the open keeps; read, and closed, where a rename needs a closed
// target.
struct earlier_backup {
  open_file file;
  std::optional<std::string> bytes;
};

earlier_backup open_earlier_backup(const open_list& list, std::string_view backup_name) {
  earlier_backup earlier;
  if (!is_regular_file_at(*list.here, backup_name)) return earlier;
  open_folder where;
  std::string name_there;
  opened how = open_patiently(backup_name, earlier.file, where, name_there);
  if (how != opened::writable && how != opened::read_only) earlier.file.reset();
  return earlier;
}

void read_and_close(earlier_backup& earlier) {
  std::string bytes;
  if (earlier.file && read_whole(*earlier.file, bytes) == reading::whole) {
    earlier.bytes = std::move(bytes);
  }
  earlier.file.reset();
}

// Puts the `earlier` backup back at the backup's name, where `backup` has been put in place,
// with the metadata that the backup took of the list.
void put_back(temporary_file& backup, earlier_backup& earlier) {
  if (earlier.file) read_and_close(earlier);
  if (!earlier.bytes) return;
  temporary_file restored{backup.folder, backup.name, backup.slot, {}, {}};
  bool ready = prepare(restored, writing(*earlier.bytes), *backup.file) && finish_flush(restored);
  backup.file.reset();  // where renames need a closed target, this run's own open is one
  if (ready) put_in_place(restored, [&] { return rename_backup(restored); });
  discard(restored);
}

// The backup replaces whatever stands at its name, then the list is replaced. A list whose
// rename is refused then (another program opened it meanwhile, a sticky folder's owner rule)
// puts the `earlier` backup back.
replacement put_both_in_place(temporary_file& backup, temporary_file& new_list, open_list& list,
                              earlier_backup& earlier) {
  bool list_renamable = true;
  bool backed_up = put_in_place(backup, [&] {
    rename_result renamed = rename_onto_open(backup);
    if (renamed != rename_result::needs_no_target) return renamed == rename_result::done;
    read_and_close(earlier);
    list_renamable = close_for_renames(list);
    return list_renamable && rename_onto_closed(backup, [] { return permission::yes; });
  });
  if (!list_renamable) return replacement::list_failed;
  if (!backed_up) return replacement::backup_failed;
  if (put_list_in_place(new_list, list)) return replacement::done;
  if (!new_list.in_place) put_back(backup, earlier);
  return replacement::list_failed;
}

// Closes the list that the new one replaced, once both renames are durable. FAT frees a
// replaced file's clusters only when it is closed, and its allocation table has no journal:
// flushed again, or a power cut after the success line leaves them lost to fsck; a journal
// holds the close in order. The earlier backup is closed by then.
void release_replaced_files(open_list& list) {
  list.file.reset();
  if (!folder_flush_suffices(*list.folder)) flush_folder(*list.folder);
  if (!is_same_folder(*list.folder, *list.here) && !folder_flush_suffices(*list.here)) {
    flush_folder(*list.here);
  }
}

}  // namespace

list_lock try_to_take_list(open_list& list, std::string_view name, std::string_view backup_name,
                           replacement_watch& watch, list_purpose purpose,
                           const working_folder_read& read_here) {
  // A run that replaces the list needs it closed to rename onto it (the Windows build, and on
  // SMB shares the Linux one): while its temporary file is still locked beside the list, the
  // list is left alone, once this wait has seen another run hold it or replace it. Waiting runs
  // that opened it again and again would keep it open for good where opening and locking are
  // slow (Wine on NFS).
  if ((watch.replacing || watch.locked_seen) && list.folder &&
      another_replacement_in_progress(list, watch)) {
    return give_up(list, list_lock::busy);
  }
  if (list.file && list.state == list_lock::busy) {
    return held_or_busy(list, backup_name, watch, purpose, read_here);
  }
  give_up(list, list_lock::missing);
  if (!list.here) list.here = open_working_folder();
  if (!list.here) return list_lock::missing;
  list.opened_as = name;
  opened how = open_patiently(name, list.file, list.folder, list.name);
  if (how == opened::missing) {
    // In the moment of another run's replacement the name can lead to no list: an SMB client's
    // refused rename deletes the target, and an NFS client renames a target that it holds open
    // out of the way first. The replacement is locked beside it, or has taken the name since.
    watch.replacing = replacement_in_progress(live_temporaries(*list.here, name, watch), watch);
    if (watch.replacing) return give_up(list, list_lock::busy);
    how = open_patiently(name, list.file, list.folder, list.name);
    // The client may answer so for a while after the rename, when a new file beside the list
    // may be another run's next one, not locked yet: such a list vanished only for a moment.
    if (how == opened::missing && has_temporaries(*list.here, name)) watch.list_seen = true;
  }
  if (how == opened::writable || how == opened::read_only) {
    watch.list_seen = true;
    watch.missing_since.reset();
  }
  if (how == opened::writable) watch.read_only_since.reset();
  switch (how) {
    case opened::passing:
      return give_up(list, list_lock::busy);
    case opened::not_now:
    case opened::missing:
      return give_up(list, list_lock::missing);
    case opened::read_only:
      if (!identity_of(*list.file, list.identity)) return give_up(list, list_lock::missing);
      note_the_list(watch, list.identity);
      if (purpose == list_purpose::read && lock_at(*list.folder, list.name) == lock_seen::locked) {
        watch.another_run_seen = true;
        return give_up(list, list_lock::busy);
      }
      if (purpose == list_purpose::replace && read_only_for_a_moment(watch)) {
        return give_up(list, list_lock::busy);
      }
      return list.state = list_lock::not_writable;
    case opened::writable:
      if (!identity_of(*list.file, list.identity)) return give_up(list, list_lock::missing);
      note_the_list(watch, list.identity);
      return held_or_busy(list, backup_name, watch, purpose, read_here);
  }
  return give_up(list, list_lock::missing);
}

list_lock take_and_read_list(open_list& list, std::string_view name, std::string_view backup_name,
                             const std::function<void()>& waited, list_purpose purpose,
                             const working_folder_read& read_here) {
  // A read that fails on a list that another client has replaced meanwhile (NFS's ESTALE)
  // takes the new one. One that yields other than the size reported, of the list in place, is
  // tried again for a while: Linux's SMB client lends the handle of a file that a process holds
  // open to another's open of its name, and after another client's replacement reads the old
  // list's bytes through it with the new list's size. The handle goes only once no run here has
  // it open: pausing longer than this run held it lets the others' attempts end meanwhile.
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  bool announced = false;
  for (;;) {
    auto attempt = clock_now();
    list_lock state =
        wait_for_the_list(list, name, backup_name, waited, announced, purpose, read_here);
    if (state == list_lock::missing) return state;
    reading read = read_whole(*list.file, list.bytes);
    if (read == reading::whole) return state;
    if (read == reading::failed && list_is_in_place(list)) {
      auto now = clock_now();
      if (!failing_since) failing_since = now;
      give_up(list, list_lock::missing);
      if (now - *failing_since >= longest_replacement) return list_lock::missing;
      auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - attempt);
      pause_for(std::min<std::chrono::milliseconds>(held, 1s) + 20ms);
    }
  }
}

content_writer writing(std::string_view bytes) {
  return [bytes](native_file& file) { return write_all(file, bytes); };
}

bool list_is_in_place(const open_list& list) {
  file_identity there, by_name;
  return list.file && list.folder && list.here &&
         identity_at(*list.folder, list.name, false, there) == lookup::found &&
         there == list.identity &&
         identity_at(*list.here, list.opened_as, true, by_name) == lookup::found &&
         by_name == list.identity;
}

bool list_can_be_replaced(const open_list& list) {
  if (list.state != list_lock::held || !list_is_in_place(list)) return false;
  return patiently(patience_with_other_programs,
                   [&] { return may_be_replaced(*list.folder, list.name); });
}

replacement back_up_and_replace_list(open_list& list, std::string_view backup_name,
                                     const content_writer& write_list) {
  if (list.state != list_lock::held || is_protected(*list.here, backup_name)) {
    return replacement::backup_failed;
  }
  earlier_backup earlier = open_earlier_backup(list, backup_name);
  temporary_file backup{list.here.get(), std::string(backup_name), 0, {}, {}};
  temporary_file new_list{list.folder.get(), list.name, 1, {}, {}};
  replacement result = replacement::backup_failed;
  // A list that another program wrote may not be on the disk yet: its second name is flushed
  // as a copy would be.
  bool backed_up = link_backup(backup, list) ? begin_flush(backup)
                                             : prepare(backup, writing(list.bytes), *list.file);
  if (backed_up) {
    bool list_ready = prepare(new_list, write_list, *list.file);
    if (finish_flush(backup)) {
      result = replacement::list_failed;
      if (list_ready && finish_flush(new_list) && list_is_in_place(list)) {
        result = put_both_in_place(backup, new_list, list, earlier);
      }
    }
  }
  earlier.file.reset();  // before the new list's lock goes
  if (result == replacement::done) release_replaced_files(list);
  discard(backup);
  discard(new_list);
  return result;
}
