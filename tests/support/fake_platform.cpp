#include "support/fake_platform.h"

#include <utility>

fake_file_system fake;

struct native_folder {};

struct native_file {
  std::shared_ptr<fake_node> node;
  std::string name;  // the name it was opened or created by
};

namespace {

// The working directory is the fake's one folder.
native_folder working_folder;

bool inside_a_hook = false;

// Records the call `what`, and tells whether it may go ahead.
bool go_ahead(const std::string& what) {
  if (inside_a_hook) return true;
  fake.calls.push_back(what);
  if (!fake.before_call) return true;
  inside_a_hook = true;
  bool ahead = fake.before_call(fake.calls.size() - 1, what);
  inside_a_hook = false;
  return ahead;
}

std::string call(const char* service, std::string_view name) {
  return std::string(service) + " " + std::string(name);
}

std::shared_ptr<fake_node> entry(std::string_view name) {
  auto found = fake.entries.find(std::string(name));
  return found == fake.entries.end() ? nullptr : found->second;
}

// The node that `name` leads to after links, as the system follows 40 of them.
std::shared_ptr<fake_node> followed(std::string& name) {
  for (int hops = 0; hops <= 40; ++hops) {
    auto node = entry(name);
    if (node == nullptr || node->link_target.empty()) return node;
    name = node->link_target;
  }
  return nullptr;
}

open_file open_node(std::shared_ptr<fake_node> node, std::string_view name) {
  ++node->open_handles;
  ++node->opens;
  return open_file(new native_file{std::move(node), std::string(name)});
}

file_identity identity_of_node(const fake_node& node) { return {1, node.index}; }

}  // namespace

void folder_closer::operator()(native_folder*) const {}

void file_closer::operator()(native_file* file) const {
  go_ahead(call("close", file->name));  // a moment like any other, though a close cannot fail
  if (file->node->lock_holder == file) file->node->lock_holder = nullptr;
  --file->node->open_handles;
  delete file;
}

void reset_fake(bool renames_onto_open_files) {
  fake.entries.clear();
  fake.renames_onto_open_files = renames_onto_open_files;
  fake.opens_wait_on_other_clients = false;
  fake.closing_needs_no_flush = false;
  fake.now = {};
  fake.calls.clear();
  fake.before_call = nullptr;
  fake.after_pause = nullptr;
  fake.interruption_list[0].clear();
  fake.interruption_list[1].clear();
  fake.stale_identities.clear();
}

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

std::string fake_listing() {
  std::string listing;
  for (const auto& [name, node] : fake.entries) listing += (listing.empty() ? "" : " ") + name;
  return listing;
}

open_file fake_lock(const std::string& name) {
  open_file file = open_node(entry(name), name);
  file->node->lock_holder = file.get();
  return file;
}

open_file fake_open(const std::string& name) { return open_node(entry(name), name); }

open_folder open_working_folder() {
  if (!go_ahead("open_working_folder")) return nullptr;
  return open_folder(&working_folder);
}

bool is_same_folder(const native_folder&, const native_folder&) { return true; }

opened open_following_links(std::string_view name, open_file& file, open_folder& where,
                            std::string& name_there) {
  if (!go_ahead(call("open_following_links", name))) return opened::missing;
  name_there = name;
  auto node = followed(name_there);
  if (node == nullptr || node->is_folder) return opened::missing;
  where.reset(&working_folder);
  file = open_node(node, name_there);
  return node->writable ? opened::writable : opened::read_only;
}

lock_state try_lock(native_file& file) {
  if (!go_ahead(call("try_lock", file.name))) return lock_state::unsupported;
  if (file.node->lock_holder != nullptr && file.node->lock_holder != &file) {
    return lock_state::busy;
  }
  file.node->lock_holder = &file;
  return lock_state::held;
}

bool identity_of(const native_file& file, file_identity& identity) {
  if (!go_ahead(call("identity_of", file.name))) return false;
  identity = identity_of_node(*file.node);
  return true;
}

lookup identity_at(const native_folder&, std::string_view name, bool follow_links,
                   file_identity& identity) {
  if (!go_ahead(call("identity_at", name))) return lookup::unsettled;
  if (auto stale = fake.stale_identities.find(std::string(name));
      stale != fake.stale_identities.end()) {
    identity = stale->second;
    return lookup::found;
  }
  std::string final_name(name);
  auto node = follow_links ? followed(final_name) : entry(name);
  if (node == nullptr) return lookup::absent;
  identity = identity_of_node(*node);
  return lookup::found;
}

permission may_be_replaced(const native_folder&, std::string_view name) {
  return go_ahead(call("may_be_replaced", name)) ? permission::yes : permission::no;
}

permission may_be_renamed_onto(const native_folder&, std::string_view name) {
  if (!go_ahead(call("may_be_renamed_onto", name))) return permission::no;
  auto node = entry(name);
  return node != nullptr && node->open_handles > 0 ? permission::not_now : permission::yes;
}

bool is_protected(const native_folder&, std::string_view name) {
  if (!go_ahead(call("is_protected", name))) return true;
  auto node = entry(name);
  return node != nullptr && (!node->writable || node->is_folder);
}

bool list_names(const native_folder&, std::string_view part, std::vector<std::string>& names) {
  if (!go_ahead(call("list_names", part))) return false;
  for (const auto& [name, node] : fake.entries) {
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return true;
}

bool is_regular_file_at(const native_folder&, std::string_view name) {
  if (!go_ahead(call("is_regular_file_at", name))) return false;
  auto node = entry(name);
  return node != nullptr && node->link_target.empty() && !node->is_folder;
}

lock_seen lock_at(const native_folder&, std::string_view name) {
  if (!go_ahead(call("lock_at", name))) return lock_seen::free;
  auto node = entry(name);
  if (node == nullptr) return lock_seen::gone;
  return node->lock_holder != nullptr ? lock_seen::locked : lock_seen::free;
}

bool opens_wait_on_other_clients(const native_folder&) { return fake.opens_wait_on_other_clients; }

bool remove_at(const native_folder&, std::string_view name) {
  if (!go_ahead(call("remove_at", name))) return false;
  return fake.entries.erase(std::string(name)) == 1;
}

creation create_new_file(const native_folder&, std::string_view name, open_file& file) {
  if (!go_ahead(call("create_new_file", name))) return creation::failed;
  if (entry(name) != nullptr) return creation::exists;
  fake_put(std::string(name), "");
  file = open_node(entry(name), name);
  return creation::created;
}

void list_for_interruption(std::size_t slot, const native_folder&, std::string_view name) {
  fake.interruption_list[slot] = name;
}

void hold_interruptions() {}
void release_interruptions() {}

std::uint64_t process_number() { return 1; }

bool write_all(native_file& file, std::string_view bytes) {
  if (!go_ahead(call("write_all", file.name))) return false;
  file.node->bytes += bytes;
  return true;
}

reading read_whole(const native_file& file, std::string& bytes) {
  if (!go_ahead(call("read_whole", file.name))) return reading::failed;
  bytes = file.node->bytes;
  return reading::whole;
}

bool flush(native_file& file) { return go_ahead(call("flush", file.name)); }

bool flush_folder(const native_folder&) { return go_ahead("flush_folder"); }

bool closing_needs_no_flush(const native_folder&) { return fake.closing_needs_no_flush; }

bool copy_metadata(const native_file&, native_file& to) {
  return go_ahead(call("copy_metadata", to.name));
}

namespace {

rename_result rename_entry(std::string_view from, std::string_view to) {
  auto node = entry(from);
  if (node == nullptr) return rename_result::failed;
  fake.entries.erase(std::string(from));
  fake.entries[std::string(to)] = node;
  return rename_result::done;
}

}  // namespace

rename_result rename_open_file(native_file&, const native_folder&, std::string_view from,
                               std::string_view to) {
  if (!go_ahead(call("rename_open_file", to))) return rename_result::failed;
  if (!fake.renames_onto_open_files) return rename_result::needs_no_target;
  return rename_entry(from, to);
}

rename_result rename_onto_closed_file(const native_folder&, std::string_view from,
                                      std::string_view to) {
  if (!go_ahead(call("rename_onto_closed_file", to))) return rename_result::failed;
  auto target = entry(to);
  if (target != nullptr && target->open_handles > 0) return rename_result::refused;
  return rename_entry(from, to);
}

std::chrono::steady_clock::time_point clock_now() { return fake.now; }

void pause_for(std::chrono::milliseconds time) {
  fake.now += time;
  if (fake.after_pause && !inside_a_hook) {
    inside_a_hook = true;
    fake.after_pause();
    inside_a_hook = false;
  }
}
