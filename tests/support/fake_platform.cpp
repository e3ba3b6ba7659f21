/*
 * Implements the platform's file services over one in-memory map from names to nodes, so that a
 * test can watch and steer a run step by step. Most services first hand "service name" to
 * answer_to, which records it and asks the test's hook how the call is to go; the map is consulted
 * after that, so it shows whatever the hook did in that moment. An open file shares its node,
 * which therefore outlives the removal or replacement of its name, with its bytes, lock and handle
 * count. The state is global, so each test has to begin with reset_fake.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <utility>

fake_file_system fake;

// A folder is nothing but this prefix: it has no entry of its own, and two folders with equal
// prefixes are the same folder.
struct native_folder {
  std::string prefix;  // of its entries' names in fake.entries
};

// One open of a file, made by open_node and deleted by file_closer. Its address also serves as the
// owner of an exclusive lock, so two opens of one node are two different owners.
struct native_file {
  std::shared_ptr<fake_node> node;
  std::string name;  // the name it was opened or created by, with its folder's prefix
  // Set only by fake_share_lock; it tells file_closer to take one off the node's shared_locks.
  bool shares_a_lock = false;
};

namespace {

native_folder working_folder{""};
native_folder second_folder{fake_elsewhere};

// True while before_call or after_pause runs. Services called by the hook then go ahead
// unrecorded, without which a hook that uses them would call itself without end.
bool inside_a_hook = false;

// Records the call `what`, and tells how it is to answer.
fake_answer::kind_t answer_to(const std::string& what) {
  if (inside_a_hook) return fake_answer::ahead;
  fake.calls.push_back(what);
  if (!fake.before_call) return fake_answer::ahead;
  inside_a_hook = true;
  // The call has been recorded by now, so its index is 0 for the first one after a reset. The hook
  // may also have changed the map before it returns.
  fake_answer answer = fake.before_call(fake.calls.size() - 1, what);
  inside_a_hook = false;
  return answer.kind;
}

// For services that can only succeed or fail: every answer but ahead, short_io and not_now
// included, counts as failure.
bool go_ahead(const std::string& what) { return answer_to(what) == fake_answer::ahead; }

std::string key(const native_folder& folder, std::string_view name) {
  return folder.prefix + std::string(name);
}

std::string call(const char* service, std::string_view name) {
  return std::string(service) + " " + std::string(name);
}

// Looks up the name itself without following a link; null where there is none.
std::shared_ptr<fake_node> entry(const std::string& name) {
  auto found = fake.entries.find(name);
  return found == fake.entries.end() ? nullptr : found->second;
}

// The node that `name` leads to after links, as the system follows 40 of them.
std::shared_ptr<fake_node> followed(std::string& name) {
  // Counting from 0 to 40 gives 41 lookups: a chain of 40 links still reaches its file, while a
  // 41st link or a loop ends in null. `name` is left as the last name tried, so callers pass a
  // copy of their own.
  for (int hops = 0; hops <= 40; ++hops) {
    auto node = entry(name);
    if (node == nullptr || node->link_target.empty()) return node;
    name = node->link_target;
  }
  return nullptr;
}

// The node must not be null. open_handles falls again when the file is dropped, but opens only
// ever grows.
open_file open_node(std::shared_ptr<fake_node> node, std::string name) {
  ++node->open_handles;
  ++node->opens;
  return open_file(new native_file{std::move(node), std::move(name)});
}

// The first part is the same for all nodes, so the index alone tells them apart; two names made by
// create_second_name share a node and hence an identity.
file_identity identity_of_node(const fake_node& node) { return {1, node.index}; }

// A shared lock counts whoever holds it, while an exclusive one held by `file` itself does not.
// With a null `file`, any lock counts.
bool locked_by_another(const fake_node& node, const native_file* file) {
  return node.shared_locks > 0 || (node.lock_holder != nullptr && node.lock_holder != file);
}

// Half of `size`, at least one byte, where the hook asks for a short transfer.
std::size_t transferred(fake_answer::kind_t answer, std::size_t size) {
  // Of 5 bytes 2 are moved, and of 1 byte that 1, so a caller that loops over short transfers
  // still gets to the end.
  return answer == fake_answer::short_io ? std::max<std::size_t>(size / 2, 1) : size;
}

// A short transfer is still done; the caller learns of it from the byte count alone.
transfer as_transfer(fake_answer::kind_t answer) {
  if (answer == fake_answer::passing) return transfer::passing;
  return answer == fake_answer::ahead || answer == fake_answer::short_io ? transfer::done
                                                                         : transfer::failed;
}

// What a may_be_* question answers where the hook does not let it go ahead.
permission refused_as(fake_answer::kind_t answer) {
  return answer == fake_answer::not_now ? permission::not_now : permission::no;
}

}  // namespace

// Both folders are static objects, so dropping a handle to one must delete nothing.
void folder_closer::operator()(native_folder*) const {}

// The hook gets its moment while the file is still open and locked; only then are its locks and
// its handle given up. The node is reached through the file, so the file is deleted last.
void file_closer::operator()(native_file* file) const {
  go_ahead(call("close", file->name));  // a moment like any other, though a close cannot fail
  if (file->node->lock_holder == file) file->node->lock_holder = nullptr;
  if (file->shares_a_lock) --file->node->shared_locks;
  --file->node->open_handles;
  delete file;
}

// next_index is not reset, so nodes made after a reset never repeat the identity of one that an
// open file may still hold.
void reset_fake(bool renames_onto_open_files) {
  fake.entries.clear();
  fake.renames_onto_open_files = renames_onto_open_files;
  fake.linux_smb_mount = false;
  fake.folder_flush_suffices = false;
  fake.links = false;
  fake.now = {};
  fake.calls.clear();
  fake.before_call = nullptr;
  fake.after_pause = nullptr;
  fake.interruption_list[0].clear();
  fake.interruption_list[1].clear();
  fake.stale_identities.clear();
}

// Makes a new node instead of changing the old one's bytes: the name gets a new identity, as after
// a replacement by another program, and files open on the old node keep the old bytes. A link of
// that name is replaced, not followed.
void fake_put(const std::string& name, const std::string& bytes) {
  auto node = std::make_shared<fake_node>();
  node->index = fake.next_index++;
  node->bytes = bytes;
  fake.entries[name] = node;
}

std::string fake_content(const std::string& name) {
  std::string final_name = name;
  auto node = followed(final_name);
  return node == nullptr ? "(none)" : node->bytes;
}

// The map sorts by byte value, so capitals come first: bell.acm and INTRO.acm are listed as
// "INTRO.acm bell.acm". Names in the second folder carry their prefix.
std::string fake_listing() {
  std::string listing;
  for (const auto& [name, node] : fake.entries) listing += (listing.empty() ? "" : " ") + name;
  return listing;
}

// The entry must exist and be unlocked, since neither is checked. Taking the lock is not recorded
// in fake.calls, but dropping the file is, as a close, unless a hook drops it.
open_file fake_lock(const std::string& name) {
  open_file file = open_node(entry(name), name);
  file->node->lock_holder = file.get();
  return file;
}

open_file fake_open(const std::string& name) { return open_node(entry(name), name); }

open_file fake_share_lock(const std::string& name) {
  open_file file = open_node(entry(name), name);
  file->shares_a_lock = true;
  // A count, since several readers may share the lock at once, whereas lock_holder has room for
  // one owner.
  ++file->node->shared_locks;
  return file;
}

open_folder open_working_folder() {
  if (!go_ahead("open_working_folder")) return nullptr;
  return open_folder(&working_folder);
}

bool is_same_folder(const native_folder& a, const native_folder& b) { return a.prefix == b.prefix; }

// Sets `file`, `where` and `name_there` only when it opens a file. A dangling link, a loop of
// links and a folder are all reported as missing.
opened open_following_links(std::string_view name, bool for_writing, open_file& file,
                            open_folder& where, std::string& name_there) {
  switch (answer_to(call("open_following_links", name))) {
    case fake_answer::ahead:
      break;
    case fake_answer::not_now:
      return opened::not_now;
    case fake_answer::passing:
      return opened::passing;
    default:
      return opened::missing;
  }
  std::string final_name(name);
  auto node = followed(final_name);
  if (node == nullptr || node->is_folder) return opened::missing;
  // The folder follows from where the links end, not from the name asked for: a link to
  // "elsewhere/door.acm" gives the second folder and the name "door.acm" there.
  bool elsewhere = final_name.starts_with(fake_elsewhere);
  where.reset(elsewhere ? &second_folder : &working_folder);
  name_there = final_name.substr(where->prefix.size());
  file = open_node(node, final_name);
  // A file that may not be written is opened all the same, so a caller that asked for writing must
  // look at the result, not just at `file`.
  return for_writing && node->writable ? opened::writable : opened::read_only;
}

lock_state try_lock(native_file& file) {
  switch (answer_to(call("try_lock", file.name))) {
    case fake_answer::ahead:
      break;
    case fake_answer::not_now:
      return lock_state::busy;
    default:
      return lock_state::unsupported;
  }
  // The lock belongs to the open file, not to the process: a second open of the same node finds it
  // busy, while asking again with the holder gives held once more.
  if (locked_by_another(*file.node, &file)) return lock_state::busy;
  file.node->lock_holder = &file;
  return lock_state::held;
}

bool identity_of(const native_file& file, file_identity& identity) {
  if (!go_ahead(call("identity_of", file.name))) return false;
  identity = identity_of_node(*file.node);
  return true;
}

lookup identity_at(const native_folder& folder, std::string_view name, bool follow_links,
                   file_identity& identity) {
  std::string at = key(folder, name);
  if (!go_ahead(call("identity_at", at))) return lookup::unsettled;
  // Comes before the entry is looked up, so a stale name is found even when its entry is gone or
  // replaced. identity_of, which asks the open file, still gives the true identity.
  if (auto stale = fake.stale_identities.find(at); stale != fake.stale_identities.end()) {
    identity = stale->second;
    return lookup::found;
  }
  auto node = follow_links ? followed(at) : entry(at);
  if (node == nullptr) return lookup::absent;
  identity = identity_of_node(*node);
  return lookup::found;
}

permission may_be_replaced(const native_folder& folder, std::string_view name) {
  fake_answer::kind_t answer = answer_to(call("may_be_replaced", key(folder, name)));
  return answer == fake_answer::ahead ? permission::yes : refused_as(answer);
}

permission may_be_renamed_onto(const native_folder& folder, std::string_view name) {
  std::string at = key(folder, name);
  fake_answer::kind_t answer = answer_to(call("may_be_renamed_onto", at));
  if (answer != fake_answer::ahead) return refused_as(answer);
  auto node = entry(at);
  // Any open handle counts, the caller's own included, whatever fake.renames_onto_open_files says.
  // An absent target is no obstacle.
  return node != nullptr && node->open_handles > 0 ? permission::not_now : permission::yes;
}

bool is_protected(const native_folder& folder, std::string_view name) {
  std::string at = key(folder, name);
  // A question that fails is answered with true, the cautious side; an absent name, below, is not
  // protected.
  if (!go_ahead(call("is_protected", at))) return true;
  auto node = entry(at);
  return node != nullptr && (!node->writable || node->is_folder);
}

bool list_names(const native_folder& folder, std::string_view part,
                std::vector<std::string>& names) {
  if (!go_ahead(call("list_names", key(folder, part)))) return false;
  for (const auto& [name, node] : fake.entries) {
    if (!name.starts_with(folder.prefix)) continue;
    std::string_view there = std::string_view(name).substr(folder.prefix.size());
    // The working folder's prefix is empty and so matches every entry; the test for a slash is
    // what keeps "elsewhere/door.acm" out of its list. Names are added to what `names` already
    // holds.
    if (there.find('/') == there.npos && there.find(part) != there.npos) names.emplace_back(there);
  }
  return true;
}

bool is_regular_file_at(const native_folder& folder, std::string_view name) {
  std::string at = key(folder, name);
  if (!go_ahead(call("is_regular_file_at", at))) return false;
  auto node = entry(at);
  return node != nullptr && node->link_target.empty() && !node->is_folder;
}

lock_seen lock_at(const native_folder& folder, std::string_view name) {
  std::string at = key(folder, name);
  switch (answer_to(call("lock_at", at))) {
    case fake_answer::ahead:
      break;
    case fake_answer::passing:
      return lock_seen::gone;
    default:
      return lock_seen::free;
  }
  auto node = entry(at);
  if (node == nullptr) return lock_seen::gone;
  // No owner is passed, so a lock held by the asking run itself is seen as locked too.
  return locked_by_another(*node, nullptr) ? lock_seen::locked : lock_seen::free;
}

bool is_a_linux_smb_mount(const native_folder&) { return fake.linux_smb_mount; }

bool remove_at(const native_folder& folder, std::string_view name) {
  std::string at = key(folder, name);
  if (!go_ahead(call("remove_at", at))) return false;
  // Only the name goes; files open on the node keep it alive. Removing an absent name gives false.
  return fake.entries.erase(at) == 1;
}

creation create_new_file(const native_folder& folder, std::string_view name, open_file& file) {
  std::string at = key(folder, name);
  if (!go_ahead(call("create_new_file", at))) return creation::failed;
  // Looked up after the hook has run, so a file that the hook puts there at this very moment gives
  // exists.
  if (entry(at) != nullptr) return creation::exists;
  fake_put(at, "");
  file = open_node(entry(at), at);
  return creation::created;
}

creation create_second_name(const native_folder& from_folder, std::string_view from,
                            const native_folder& folder, std::string_view name, open_file& file) {
  if (!fake.links) return creation::failed;  // as Windows does, without a call to the system
  std::string at = key(folder, name);
  if (!go_ahead(call("create_second_name", at))) return creation::failed;
  auto node = entry(key(from_folder, from));
  if (node == nullptr || !node->link_target.empty()) return creation::failed;
  if (entry(at) != nullptr) return creation::exists;
  // Both names now lead to one node, so they share its bytes, lock and open handles, and removing
  // one leaves the other.
  fake.entries[at] = node;
  file = open_node(node, at);
  return creation::created;
}

void list_for_interruption(std::size_t slot, const native_folder& folder, std::string_view name) {
  // Stores the name with its folder's prefix, as fake.entries has it, so a test can compare the
  // two; an empty name clears the slot.
  fake.interruption_list[slot] = name.empty() ? "" : key(folder, name);
}

void hold_interruptions() {}
void release_interruptions() {}

std::uint64_t process_number() { return 1; }

transfer write_some(native_file& file, std::string_view bytes, std::size_t& put) {
  fake_answer::kind_t answer = answer_to(call("write_some", file.name));
  put = 0;
  if (as_transfer(answer) != transfer::done) return as_transfer(answer);
  put = transferred(answer, bytes.size());
  // Adds at the end, as an open file here has no position. With short_io, 10 bytes put 5 and still
  // report done, so the caller has to write the rest.
  file.node->bytes += bytes.substr(0, put);
  return transfer::done;
}

transfer reported_size(const native_file& file, std::uint64_t& size) {
  fake_answer::kind_t answer = answer_to(call("reported_size", file.name));
  size = file.node->bytes.size();
  // A file that yields more than it reports, as those of /proc do.
  if (answer == fake_answer::short_io && size > 0) --size;
  return as_transfer(answer);
}

transfer read_at(const native_file& file, std::uint64_t offset, char* into, std::size_t size,
                 std::size_t& got) {
  fake_answer::kind_t answer = answer_to(call("read_at", file.name));
  got = 0;
  // An offset at or past the end is done with nothing got, which is how the end of the file shows.
  // The test must come before the copy, since std::string::copy throws for an offset beyond the
  // size.
  if (as_transfer(answer) != transfer::done || offset >= file.node->bytes.size()) {
    return as_transfer(answer);
  }
  // short_io halves the size asked for, not what is left: with 10 bytes, reading 8 at offset 8 is
  // cut to 4 and still yields the last 2.
  got = file.node->bytes.copy(into, transferred(answer, size), offset);
  return transfer::done;
}

bool flush(native_file& file) { return go_ahead(call("flush", file.name)); }

// A hint that cannot fail, as on Linux; Windows, which renames onto no open file, has none.
bool start_flush(native_file&) { return fake.renames_onto_open_files; }

bool flush_folder(const native_folder& folder) {
  // Recorded as "flush_folder ." for the working folder and "flush_folder elsewhere/" for the
  // second.
  return go_ahead(call("flush_folder", folder.prefix.empty() ? "." : folder.prefix));
}

bool folder_flush_suffices(const native_folder&) { return fake.folder_flush_suffices; }

bool copy_metadata(const native_file&, native_file& to) {
  return go_ahead(call("copy_metadata", to.name));
}

namespace {

rename_result rename_entry(const std::string& from, const std::string& to) {
  auto node = entry(from);
  if (node == nullptr) return rename_result::failed;
  // Erasing first keeps the entry when both names are equal. The node moves with its identity,
  // locks and handles, but files open on it keep the old name, under which their later calls are
  // recorded.
  fake.entries.erase(from);
  fake.entries[to] = node;
  return rename_result::done;
}

rename_result refused_or_failed(fake_answer::kind_t answer) {
  return answer == fake_answer::not_now ? rename_result::refused : rename_result::failed;
}

}  // namespace

rename_result rename_open_file(native_file&, const native_folder& folder, std::string_view from,
                               std::string_view to) {
  fake_answer::kind_t answer = answer_to(call("rename_open_file", key(folder, to)));
  if (answer == fake_answer::unsupported) return rename_result::needs_no_target;
  if (answer != fake_answer::ahead) return refused_or_failed(answer);
  // The answer is the same whether or not the target exists; the caller then has to close the
  // target and use rename_onto_closed_file.
  if (!fake.renames_onto_open_files) return rename_result::needs_no_target;
  return rename_entry(key(folder, from), key(folder, to));
}

rename_result rename_onto_closed_file(const native_folder& folder, std::string_view from,
                                      std::string_view to) {
  std::string target_name = key(folder, to);
  fake_answer::kind_t answer = answer_to(call("rename_onto_closed_file", target_name));
  if (answer != fake_answer::ahead) return refused_or_failed(answer);
  auto target = entry(target_name);
  // Only the target's handles matter here. They are counted after the hook has run, so a hook that
  // opens the target makes this rename refused.
  if (target != nullptr && target->open_handles > 0) return rename_result::refused;
  return rename_entry(key(folder, from), target_name);
}

std::chrono::steady_clock::time_point clock_now() { return fake.now; }

void pause_for(std::chrono::milliseconds time) {
  // Moves the clock by exactly `time` without sleeping, so waits that run for minutes by clock_now
  // take no real time. A pause made inside a hook moves the clock too, but does not run
  // after_pause.
  fake.now += time;
  if (fake.after_pause && !inside_a_hook) {
    inside_a_hook = true;
    fake.after_pause();
    inside_a_hook = false;
  }
}
