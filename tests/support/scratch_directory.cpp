/*
 * Gives each test a working directory of its own under the system's temporary folder, and the
 * helpers that fill and inspect it. Most helpers take relative names, so they depend on SetUp
 * having changed the current directory; TearDown changes back before it deletes. The sound files
 * are bare headers from acm_header, written byte for byte.
 */
#include "support/scratch_directory.h"

#include <fstream>
#include <random>
#include <set>

namespace fs = std::filesystem;

void scratch_directory_test::SetUp() {
  original = fs::current_path();
  std::random_device random;
  scratch = fs::temp_directory_path() / ("velloth-test-" + std::to_string(random()));
  fs::create_directory(scratch);
  fs::current_path(scratch);
}

void scratch_directory_test::TearDown() {
  // Leaving comes first, as Windows does not remove a process's current directory.
  fs::current_path(original);
  // Windows refuses to delete a read-only file, and no one may enter a directory without rights.
  std::error_code ignored;
  fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, ignored);
  // The iterator yields a directory before it descends, so the rights added here let it enter.
  // With nofollow, a symbolic link's target outside the scratch directory keeps its own rights.
  for (const auto& entry : fs::recursive_directory_iterator(scratch, ignored)) {
    fs::permissions(entry.path(), fs::perms::owner_all,
                    fs::perm_options::add | fs::perm_options::nofollow, ignored);
  }
  fs::remove_all(scratch, ignored);
}

std::string acm_header(std::uint32_t sample_count) {
  std::string header = "\x97\x28\x03\x01";
  // The count goes lowest byte first, whatever the host's byte order: 300 is 0x12C and gives 2C 01
  // 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    header += static_cast<char>((sample_count >> shift) & 0xFF);
  }
  return header;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A buffered write may fail only when it reaches the file, on a full disk for example, so the
  // flush comes before the check.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The marker keeps a file that cannot be opened apart from an empty one in a test's comparison.
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string directory_listing() {
  // The set sorts by byte value, so the listing does not depend on the directory's order; "S0.ACM"
  // comes before "s1.acm".
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("."))
    names.insert(entry.path().filename().string());
  std::string listing;
  for (const auto& name : names) listing += (listing.empty() ? "" : " ") + name;
  return listing;
}

std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string joined;
  for (std::string_view line : lines) {
    joined += line;
    joined += "\r\n";
  }
  return joined;
}

std::vector<found_file> found_files(std::string_view suffix) {
  std::vector<found_file> entries;
  // A failed search marks the test as failed but does not stop it: the entries found until then
  // are still returned.
  EXPECT_TRUE(find_files(suffix, [&](found_file&& entry) { entries.push_back(std::move(entry)); }));
  return entries;
}

std::map<std::string, std::string> find_all(std::string_view suffix) {
  std::map<std::string, std::string> found;
  for (found_file& entry : found_files(suffix)) {
    // On POSIX a file's size is known once it is opened.
    unsigned char nothing[1];
    // The read of zero bytes is there only to open the file; a file for which it fails is left out
    // of the map.
    if (entry.is_directory || read_found_file(entry, nothing, 0)) {
      found[entry.name] =
          entry.is_directory ? "directory" : std::to_string(entry.size_low) + " bytes";
    }
  }
  return found;
}

// The remainders spread the odd entries through the directory, and i = 0 meets every condition, so
// even one sound brings each kind.
void lay_out_mixed_directory(int sounds) {
  for (int i = 0; i < sounds; ++i) {
    std::string name = "s" + std::to_string(i) + ".acm";
    write_file(i % 5 == 0 ? "S" + std::to_string(i) + ".ACM" : name, acm_header(i));
    if (i % 13 == 0) write_file("t" + std::to_string(i) + ".acm", "not a sound file");
    if (i % 17 == 0) fs::create_directory("d" + std::to_string(i) + ".acm");
    if (i % 19 == 0) write_file("w " + std::to_string(i) + ".acm", acm_header(1));
    if (i % 23 == 0) std::ofstream("e\x1A" + std::to_string(i) + ".acm") << acm_header(2);
    if (i % 29 == 0) write_file("twin" + std::to_string(i) + ".ACM", acm_header(3) + "x");
    // Where case is not told apart, this overwrites the file just written and one of 10 bytes
    // remains; elsewhere there are two, of 9 and 10 bytes.
    if (i % 29 == 0) write_file("TWIN" + std::to_string(i) + ".acm", acm_header(4) + "yy");
  }
}

list_lock take(open_list& list, std::string_view name) {
  replacement_watch watch;
  list_lock state = try_to_take_list(list, name, "sndlist.bak", watch);
  // The read depends on the open file, not on the lock state, so a caller must check both.
  if (list.file) read_whole(*list.file, list.bytes);
  return state;
}
