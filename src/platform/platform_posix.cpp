#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "platform/suffix_match.h"
#include "platform/temporary_name.h"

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

// The one temporary file that may exist at a time, for the interruption handler. A handler may
// only rely on what was complete before it was published, so the path is written first and
// `temporary_listed` set after, with the interruptions blocked around both.
char temporary_path[PATH_MAX];
volatile std::sig_atomic_t temporary_listed = 0;

sigset_t interruptions() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal_number);
  return set;
}

extern "C" void on_interruption(int signal_number) {
  if (temporary_listed) unlink(temporary_path);
  // SA_RESETHAND has restored the default action: the run ends as the signal would end it.
  raise(signal_number);
}

// Creates a fresh temporary file beside `final_path` and lists it for the handler; -1 on
// failure. `temporary` receives its name.
int create_temporary(const std::string& final_path, std::string& temporary) {
  temporary = final_path + std::string(temporary_marker) + std::string(temporary_letters, 'X');
  if (temporary.size() >= sizeof temporary_path) return -1;
  sigset_t blocked = interruptions(), old;
  sigprocmask(SIG_BLOCK, &blocked, &old);
  int fd = mkstemp(temporary.data());
  if (fd >= 0) {
    std::memcpy(temporary_path, temporary.c_str(), temporary.size() + 1);
    temporary_listed = 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return fd;
}

// Renames the temporary file onto `final_path` if `ok`, removes it otherwise, and unlists it.
bool finish_temporary(bool ok, const std::string& temporary, const std::string& final_path) {
  sigset_t blocked = interruptions(), old;
  sigprocmask(SIG_BLOCK, &blocked, &old);
  ok = ok && rename(temporary.c_str(), final_path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  temporary_listed = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Writes a new file for `final_path` under a temporary name, with `fill`, syncs it and renames
// it into place, so that `final_path` is only ever its old self or the whole new file.
template <typename fill_function>
bool write_through_temporary(const std::string& final_path, fill_function fill) {
  std::string temporary;
  int fd = create_temporary(final_path, temporary);
  if (fd < 0) return false;
  bool ok = fill(fd) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return finish_temporary(ok, temporary, final_path);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused right after.
int open_regular_file(const std::string& path, struct stat& status) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  close(fd);
  return -1;
}

bool read_to_end(int fd, std::string& bytes) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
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

bool read_regular_file(const std::string& path, std::string& bytes) {
  struct stat status;
  int fd = open_regular_file(path, status);
  if (fd < 0) return false;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  bool ok = read_to_end(fd, bytes);
  close(fd);
  return ok;
}

bool copy_file_replacing(const std::string& from, const std::string& to) {
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && !may_write_file(to)) {
    return false;
  }
  struct stat original;
  int in = open_regular_file(from, original);
  if (in < 0) return false;
  bool ok = write_through_temporary(to, [&](int out) {
    return fchmod(out, original.st_mode & 0777) == 0 && copy_content(in, out);
  });
  close(in);
  return ok;
}

bool may_write_file(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

bool replace_file_content(const std::string& path, std::string_view bytes) {
  std::string target = resolved_path(path);
  struct stat original;
  if (target.empty() || stat(target.c_str(), &original) != 0) return false;
  bool ok = write_through_temporary(target, [&](int fd) {
    // Only root may hand the file to another owner; anyone else keeps the list as their own.
    if (fchown(fd, original.st_uid, original.st_gid) != 0 && errno != EPERM) return false;
    return fchmod(fd, original.st_mode & 07777) == 0 && write_all(fd, bytes);
  });
  if (ok) sync_directory(directory_of(target));
  return ok;
}

void remove_temporary_files_on_interruption() {
  struct sigaction action {};
  action.sa_handler = on_interruption;
  action.sa_mask = interruptions();
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool console_closes_with_the_program() { return false; }

lock_state try_lock_working_directory() {
  // Kept open for the rest of the run: closing it would release the lock.
  static int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return lock_state::unsupported;
  if (flock(directory, LOCK_EX | LOCK_NB) == 0) return lock_state::held;
  return errno == EWOULDBLOCK ? lock_state::busy : lock_state::unsupported;
}

void remove_leftover_temporary_files(std::initializer_list<std::string_view> names) {
  // One pass, however many names: a sound directory can hold a great many files.
  DIR* directory = opendir(".");
  if (directory == nullptr) return;
  while (const dirent* item = readdir(directory)) {
    for (std::string_view name : names) {
      if (is_temporary_for(item->d_name, name)) unlink(item->d_name);
    }
  }
  closedir(directory);
}

namespace {

// Whether the entry is a directory, or a regular file to be probed; anything else is left out.
// The type that readdir gives costs nothing; only a link, or a file system that gives no type,
// takes a stat, which follows links so that dangling ones drop out here. FIFOs, sockets and
// devices are never opened.
bool is_file_or_directory(const dirent& item, bool& is_directory) {
  if (item.d_type == DT_REG || item.d_type == DT_DIR) {
    is_directory = item.d_type == DT_DIR;
    return true;
  }
  if (item.d_type != DT_LNK && item.d_type != DT_UNKNOWN) return false;
  struct stat status;
  if (stat(item.d_name, &status) != 0) return false;
  is_directory = S_ISDIR(status.st_mode);
  return S_ISREG(status.st_mode) || is_directory;
}

bool read_matching_entry(file_search& search, found_file& entry) {
  while (const dirent* item = readdir(search.directory)) {
    if (!ends_with_ignoring_case(item->d_name, search.suffix)) continue;
    if (!is_file_or_directory(*item, entry.is_directory)) continue;
    entry.size_low = 0;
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

bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size) {
  // The search saw a regular file, but it may have been replaced since: by a FIFO, whose open
  // O_NONBLOCK keeps from waiting, or by a directory.
  struct stat status;
  int fd = open_regular_file(entry.name, status);
  if (fd < 0) return false;
  entry.size_low = static_cast<std::uint32_t>(status.st_size);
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
