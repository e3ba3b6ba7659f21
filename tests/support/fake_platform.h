// An in-memory working directory behind the platform's file services, for tests of the list's
// protocol: files with identities, locks, links and open handles, a clock that moves only when
// the program pauses, every call recorded, and a hook before each call that can fail it or let
// another run or program act in that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

struct fake_node {
  std::uint64_t index = 0;
  std::string bytes;
  std::string link_target;  // a link to that name, where not empty
  bool is_folder = false;
  bool writable = true;  // the user may write it
  const native_file* lock_holder = nullptr;
  int open_handles = 0;
  int opens = 0;  // how often it has been opened
};

struct fake_file_system {
  std::map<std::string, std::shared_ptr<fake_node>> entries;
  // False as on Windows without POSIX renames, and on SMB shares: a rename onto a file that is
  // open anywhere is refused, and the protocol closes the list before its rename.
  bool renames_onto_open_files = true;
  bool opens_wait_on_other_clients = false;  // as on an SMB share
  bool closing_needs_no_flush = false;       // as on ext4
  std::chrono::steady_clock::time_point now{};
  std::uint64_t next_index = 1;
  std::vector<std::string> calls;  // "service name", for each call that no hook made
  // Runs before each call; false makes the call fail. Not run for the calls it makes itself.
  std::function<bool(std::size_t call, const std::string& what)> before_call;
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

/// Puts a file `name` holding `bytes` in the fake working directory, replacing any entry there.
void fake_put(const std::string& name, const std::string& bytes);

/// The bytes of the file that `name` leads to, or "(none)".
std::string fake_content(const std::string& name);

/// The names of the fake working directory, sorted and joined by spaces.
std::string fake_listing();

/// Opens `name` and takes the runs' lock on it, as another process would: held until the
/// returned file is dropped.
open_file fake_lock(const std::string& name);

/// Opens `name` as another program would, without the lock: open until the returned file is
/// dropped.
open_file fake_open(const std::string& name);
