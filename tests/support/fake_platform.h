// An in-memory working directory, and a second folder beside it, behind the platform's file
// services, for tests of the list's protocol: files with identities, locks, links and open
// handles, a clock that moves only when the program pauses, every call recorded, and a hook
// before each call that can fail it, answer otherwise, or let another run or program act in that
// moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

/// The second folder's entries are named with this prefix in fake.entries; a link to such a
/// name leads there.
inline constexpr const char* fake_elsewhere = "elsewhere/";

struct fake_node {
  std::uint64_t index = 0;
  std::string bytes;
  std::string link_target;  // a link to that name, where not empty
  bool is_folder = false;
  bool writable = true;  // the user may write it
  const native_file* lock_holder = nullptr;
  int shared_locks = 0;  // readers' shared locks on the runs' byte, by other programs
  int open_handles = 0;
  int opens = 0;  // how often it has been opened
};

/// What a hook makes of a call. Each service answers each kind as it can; where it has no such
/// answer it fails.
struct fake_answer {
  enum kind_t {
    ahead,        // the call goes ahead
    fail,         // the service's failure: missing, failed, false, a rename's EPERM
    not_now,      // another program's open refuses it for now: an open, a may_be_*, a rename
    passing,      // another client's replacement passes over the file: an open, a read
    short_io,     // a read or a write moves half of what it could, at least one byte; a
                  // size is one byte short of what the file yields
    unsupported,  // try_lock: no record locks; rename_open_file: needs a closed target
  } kind;
  fake_answer(bool go_ahead) : kind(go_ahead ? ahead : fail) {}
  fake_answer(kind_t answer) : kind(answer) {}
};

struct fake_file_system {
  std::map<std::string, std::shared_ptr<fake_node>> entries;
  // False as on Windows without POSIX renames: a rename onto a file that is open anywhere is
  // refused, and the protocol closes the list before its rename.
  bool renames_onto_open_files = true;
  bool linux_smb_mount = false;        // as on an SMB share that Linux's client mounts
  bool folder_flush_suffices = false;  // as on ext4
  bool links = false;                  // can give a file a second name, as POSIX can
  std::chrono::steady_clock::time_point now{};
  std::uint64_t next_index = 1;
  std::vector<std::string> calls;  // "service name", for each call that no hook made
  // Runs before each call; any answer but ahead makes the call answer so. Not run for the calls
  // it makes itself.
  std::function<fake_answer(std::size_t call, const std::string& what)> before_call;
  // Runs after each pause, when the clock has moved on.
  std::function<void()> after_pause;
  std::string interruption_list[2];  // what an interruption would remove
  // What identity_at still answers for a name that another SMB client has since replaced: the
  // attributes that this client cached.
  std::map<std::string, file_identity> stale_identities;
};

/// The one fake file system, which every service of the fake platform works on.
extern fake_file_system fake;

/// Empties the fake file system and gives it the rename semantics of `renames_onto_open_files`.
void reset_fake(bool renames_onto_open_files = true);

/// Puts a file `name` holding `bytes` in the fake working directory (or, named with
/// fake_elsewhere, in the second folder), replacing any entry there.
void fake_put(const std::string& name, const std::string& bytes);

/// The bytes of the file that `name` leads to, or "(none)".
std::string fake_content(const std::string& name);

/// The names of both fake folders, sorted and joined by spaces.
std::string fake_listing();

/// Opens `name` and takes the runs' lock on it, as another process would: held until the
/// returned file is dropped.
open_file fake_lock(const std::string& name);

/// Opens `name` as another program would, without the lock: open until the returned file is
/// dropped.
open_file fake_open(const std::string& name);

/// Opens `name` and takes a shared lock on the runs' byte, as a reader might: held until the
/// returned file is dropped.
open_file fake_share_lock(const std::string& name);
