#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"
#include "platform/suffix_match.h"

namespace {

// A full disk or a file-size limit can accept part of a write without reporting an error.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool copy_content(int from, int to) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return false;
    }
  }
}

std::string resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is durable only once the directory itself reaches the disk; the new list is already
// complete and in place, so a failure here loses nothing.
void sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool write_temporary(int fd, const struct stat& original, std::string_view bytes) {
  // Only root may hand the file to another owner; anyone else keeps the list as their own.
  if (fchown(fd, original.st_uid, original.st_gid) != 0 && errno != EPERM) return false;
  return fchmod(fd, original.st_mode & 07777) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
}

}  // namespace

struct file_search {
  DIR* directory;
  std::string suffix;
};

void use_oem_file_names() {
  // POSIX file names are plain bytes already.
}

void upper_case_ascii(std::string& name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

bool read_file_start(const std::string& path, unsigned char* bytes, std::size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < size) {
    ssize_t chunk = read(fd, bytes + got, size - got);
    if (chunk < 0 && errno == EINTR) continue;
    if (chunk <= 0) break;
    got += static_cast<std::size_t>(chunk);
  }
  close(fd);
  return got == size;
}

bool copy_file_replacing(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat original;
  int out = fstat(in, &original) == 0 ? open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                             original.st_mode & 0777)
                                      : -1;
  bool ok = out >= 0 && copy_content(in, out) && fsync(out) == 0;
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

bool may_write_file(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

bool replace_file_content(const std::string& path, std::string_view bytes) {
  std::string target = resolved_path(path);
  struct stat original;
  if (target.empty() || stat(target.c_str(), &original) != 0) return false;

  // mkstemp's six random letters never end in a sound file's suffix, and never collide with a
  // file that an interrupted run left behind.
  std::string temporary = target + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = write_temporary(fd, original, bytes);
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), target.c_str()) == 0) {
    sync_directory(directory_of(target));
    return true;
  }
  unlink(temporary.c_str());
  return false;
}

namespace {

bool read_matching_entry(file_search& search, found_file& entry) {
  while (const dirent* item = readdir(search.directory)) {
    if (!ends_with_ignoring_case(item->d_name, search.suffix)) continue;
    struct stat status;
    // stat follows links, so dangling links drop out here; FIFOs, sockets and devices are not
    // files to read, and opening a FIFO would block the run.
    if (stat(item->d_name, &status) != 0) continue;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) continue;
    entry.is_directory = S_ISDIR(status.st_mode);
    entry.size_low = static_cast<std::uint32_t>(status.st_size);
    entry.name = item->d_name;
    return true;
  }
  return false;
}

}  // namespace

file_search* find_first_file(std::string_view suffix, found_file& entry) {
  DIR* directory = opendir(".");
  if (directory == nullptr) return nullptr;
  auto* search = new file_search{directory, std::string(suffix)};
  if (read_matching_entry(*search, entry)) return search;
  find_close(search);
  return nullptr;
}

bool find_next_file(file_search* search, found_file& entry) {
  return read_matching_entry(*search, entry);
}

void find_close(file_search* search) {
  closedir(search->directory);
  delete search;
}
