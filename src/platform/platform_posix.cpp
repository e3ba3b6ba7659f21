#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <thread>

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

// Reads the `size` bytes that the file reports, and checks that it ends there: a file that
// yields more (a /proc file, say) may never end.
bool read_reported_size(int fd, off_t size, std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t chunk = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (chunk < 0 && errno == EINTR) continue;
    if (chunk <= 0) return false;
    got += static_cast<std::size_t>(chunk);
  }
  char beyond;
  ssize_t chunk;
  while ((chunk = pread(fd, &beyond, 1, size)) < 0 && errno == EINTR) {
  }
  return chunk == 0;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused right after.
int open_regular_file(const char* path, struct stat& status) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  close(fd);
  return -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The list that open_sound_list opened: the directory it lies in (a link's target's), its name
// there, the name it was opened by, and the open file, which holds the run's lock.
struct open_list {
  int directory = -1;
  std::string name;
  std::string opened_as;
  int file = -1;
  bool held = false;
};
open_list the_list;

void close_the_list() {
  if (the_list.file >= 0) close(the_list.file);
  if (the_list.directory >= 0) close(the_list.directory);
  the_list = {};
}

// Follows the symbolic links from `name` in the working directory to the file they end at, one
// directory at a time through directory fds, so that no path is built that could outgrow
// PATH_MAX; as many links as the kernel follows (40). On success `directory` is open.
bool follow_links(std::string name, int& directory, std::string& final_name) {
  directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int hops = 0; directory >= 0 && hops <= 40; ++hops) {
    char target[PATH_MAX];
    ssize_t size = readlinkat(directory, name.c_str(), target, sizeof target);
    if (size < 0 && errno == EINVAL) {  // not a link: the file itself
      final_name = std::move(name);
      return true;
    }
    if (size < 0 || size == sizeof target) break;
    std::string link(target, static_cast<std::size_t>(size));
    std::size_t slash = link.find_last_of('/');
    if (slash != std::string::npos) {
      std::string parent = slash == 0 ? "/" : link.substr(0, slash);
      int next = openat(directory, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(directory);
      directory = next;
      link.erase(0, slash + 1);
    }
    name = std::move(link);
  }
  if (directory >= 0) close(directory);
  directory = -1;
  return false;
}

// Both the name in the list's directory and the name it was opened by still lead to the open
// file: no other run has replaced it, and no one has put something else in its place.
bool list_is_in_place() {
  struct stat open_file, there, by_name;
  return fstat(the_list.file, &open_file) == 0 &&
         fstatat(the_list.directory, the_list.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(open_file, there) && stat(the_list.opened_as.c_str(), &by_name) == 0 &&
         same_file(open_file, by_name);
}

flock lock_byte(short type) {
  flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(lock_offset);
  range.l_len = 1;
  return range;
}

// An NFS client answers ESTALE for a file that another client has replaced, and an open with
// O_NONBLOCK EAGAIN while an NFS server recalls a delegation of the file: both pass.
bool is_passing(int error) { return error == ESTALE || error == EAGAIN; }

// Open file description locks belong to the open file, not to the process, so no other open or
// close of the list can drop them; they conflict with the process locks that Wine takes for
// the Windows build, and NFS and SMB carry both to the server.
list_lock lock_file(int fd) {
  flock range = lock_byte(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return list_lock::held;
  return errno == EACCES || is_passing(errno) ? list_lock::busy : list_lock::unsupported;
}

// The kernel's own open of the name must lead to the file that the walk opened: the walk would
// follow a link that the kernel refuses (fs.protected_symlinks, in a sticky folder). A name that
// now leads to another file was replaced meanwhile, which errno tells as NFS would (ESTALE).
bool kernel_opens_the_same(const char* name, const struct stat& walked) {
  int by_kernel = open(name, O_PATH | O_CLOEXEC);
  if (by_kernel < 0) return false;
  struct stat opened;
  bool same = fstat(by_kernel, &opened) == 0 && same_file(walked, opened);
  close(by_kernel);
  if (!same) errno = ESTALE;
  return same;
}

// The Windows build, where the system cannot rename onto an open file, closes the list a moment
// before it renames its new one into place; the new one is locked all along.
bool is_locked(int directory, const char* name) {
  int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  flock range = lock_byte(F_WRLCK);
  bool locked = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// Removes, if `remove`, the temporary files for `names` in `directory` that killed runs left:
// regular files only, and unlink never follows a link. Adds a live run's, locked, to `live`.
void remove_leftovers(int directory, std::initializer_list<std::string_view> names, bool remove,
                      std::vector<std::string>& live) {
  // A description of its own, so that each pass reads the directory from its start.
  int reading = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = reading >= 0 ? fdopendir(reading) : nullptr;
  if (entries == nullptr) {
    if (reading >= 0) close(reading);
    return;
  }
  while (const dirent* item = readdir(entries)) {
    for (std::string_view name : names) {
      struct stat status;
      if (!is_temporary_for(std::string_view(item->d_name), name) ||
          fstatat(directory, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        continue;
      }
      if (is_locked(directory, item->d_name)) {
        live.emplace_back(item->d_name);
      } else if (remove) {
        unlinkat(directory, item->d_name, 0);
      }
    }
  }
  closedir(entries);
}

// The leftovers of the list lie beside it, those of the backup in the working directory: one
// pass where that is the same directory.
void remove_leftovers_of_both(std::string_view backup_name, std::vector<std::string>& live) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return;
  struct stat list_directory, working_directory;
  bool one_directory = fstat(the_list.directory, &list_directory) == 0 &&
                       fstat(here, &working_directory) == 0 &&
                       same_file(list_directory, working_directory);
  if (one_directory) {
    remove_leftovers(here, {the_list.name, backup_name}, true, live);
  } else {
    remove_leftovers(the_list.directory, {the_list.name}, true, live);
    remove_leftovers(here, {backup_name}, true, live);
  }
  close(here);
}

// The temporary files that may exist at a time (the backup's and the list's), for the
// interruption handler. A handler may only rely on what was complete before it was published,
// so a name is written first and its `listed` flag set after, with the interruptions blocked
// around both.
struct listed_temporary {
  int directory = -1;
  char name[NAME_MAX + 1];
  volatile std::sig_atomic_t listed = 0;
};
// Globals of their own, not an array indexed at run time: so the fortified copy of a name
// still knows the size of the buffer it fills.
listed_temporary backup_record, list_record;
listed_temporary& record_of(std::size_t slot) { return slot == 0 ? backup_record : list_record; }

sigset_t interruptions() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal_number);
  return set;
}

extern "C" void on_interruption(int signal_number) {
  for (const listed_temporary* record : {&backup_record, &list_record}) {
    if (record->listed) unlinkat(record->directory, record->name, 0);
  }
  // SA_RESETHAND has restored the default action: the run ends as the signal would end it.
  raise(signal_number);
}

// A temporary file for `name` in `directory`; its handler record is record_of(slot).
struct temporary_file {
  int directory;
  std::string name;
  std::size_t slot;
  std::string temporary;
  int fd = -1;
};

// Creates a fresh temporary file for `file` and lists it for the handler; false on failure.
bool create_temporary(temporary_file& file) {
  static std::uint64_t state = static_cast<std::uint64_t>(getpid());
  listed_temporary& listed = record_of(file.slot);
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    file.temporary = file.name + std::string(temporary_marker) +
                     temporary_letters_from<char>(state, static_cast<std::uint64_t>(now.tv_nsec));
    if (file.temporary.size() >= sizeof listed.name) return false;
    sigset_t blocked = interruptions(), old;
    sigprocmask(SIG_BLOCK, &blocked, &old);
    file.fd = openat(file.directory, file.temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (file.fd >= 0) {
      std::memcpy(listed.name, file.temporary.c_str(), file.temporary.size() + 1);
      listed.directory = file.directory;
      listed.listed = 1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (file.fd >= 0 || error != EEXIST) return file.fd >= 0;
  }
  return false;
}

bool rename_onto_its_name(const temporary_file& file) {
  return renameat(file.directory, file.temporary.c_str(), file.directory, file.name.c_str()) == 0;
}

// Puts the temporary file in place with `rename` if `ok`, removes it otherwise, and unlists it.
template <typename rename_step>
bool finish_temporary(bool ok, const temporary_file& file, rename_step rename) {
  sigset_t blocked = interruptions(), old;
  sigprocmask(SIG_BLOCK, &blocked, &old);
  ok = ok && rename();
  if (!ok) unlinkat(file.directory, file.temporary.c_str(), 0);
  record_of(file.slot).listed = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

constexpr const char* access_acl = "system.posix_acl_access";

// The permissions that an access ACL, as the kernel stores it, gives its owning group: its
// group entry, masked. After a 4-byte version come entries of a 2-byte tag, 2-byte permissions
// and a 4-byte id, little-endian.
mode_t owning_group_permissions(std::string_view acl) {
  constexpr unsigned group_entry = 0x04, mask_entry = 0x10;
  unsigned group = 07, mask = 07;
  for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
    auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(acl[at + i]); };
    unsigned tag = byte(0) | byte(1) << 8, permissions = (byte(2) | byte(3) << 8) & 07;
    if (tag == group_entry) group = permissions;
    if (tag == mask_entry) mask = permissions;
  }
  return static_cast<mode_t>((group & mask) << 3);
}

// As cp -p does: attributes that this user may not set (security.*, trusted.*), or that the
// copy's file system does not take, stay behind; any other that cannot be copied fails the
// copy. The ACL must come along, or its mask would turn into group bits: where the copy's file
// system takes no ACL, its group gets no more than the ACL gave the owning group, in `mode`.
// An ACL that the copy inherited from its folder's default goes first: the copy has what the
// list has.
bool copy_extended_attributes(int from, int to, mode_t& mode) {
  if (fremovexattr(to, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size <= 0) return size == 0 || errno == ENOTSUP;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = flistxattr(from, names.data(), names.size());
  if (size < 0) return false;
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t length = fgetxattr(from, name, nullptr, 0);
    std::string value(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    length = length < 0 ? -1 : fgetxattr(from, name, value.data(), value.size());
    if (length < 0 && (errno == EPERM || errno == EACCES || errno == ENODATA)) continue;
    if (length < 0) return false;
    value.resize(static_cast<std::size_t>(length));
    if (fsetxattr(to, name, value.data(), value.size(), 0) == 0) continue;
    bool is_acl = std::strcmp(name, access_acl) == 0;
    if (is_acl && errno == ENOTSUP) {
      mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | (mode & owning_group_permissions(value));
      continue;
    }
    if (is_acl || (errno != EPERM && errno != EACCES && errno != ENOTSUP)) return false;
  }
  return true;
}

// Gives `fd` the owner, group, extended attributes and mode of `like`. Only root may hand a
// file to another owner; anyone else keeps at least the group, where they belong to it. The
// mode comes last, after the content too: a change of owner, or a write, clears the setuid and
// setgid bits.
bool take_on_metadata(int fd, int like) {
  struct stat status;
  if (fstat(like, &status) != 0) return false;
  if (fchown(fd, status.st_uid, status.st_gid) != 0) {
    if (errno != EPERM) return false;
    if (fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0 && errno != EPERM) return false;
  }
  mode_t mode = status.st_mode & 07777;
  return copy_extended_attributes(like, fd, mode) && fchmod(fd, mode) == 0;
}

// Writes `bytes` to a new temporary file for `file`, with the metadata of the list, locked where
// `locked`, and flushes it. Every sync counts: a failed one is a failed write.
bool prepare(temporary_file& file, std::string_view bytes, bool locked) {
  return create_temporary(file) && (!locked || lock_file(file.fd) == list_lock::held) &&
         write_all(file.fd, bytes) && take_on_metadata(file.fd, the_list.file) &&
         fsync(file.fd) == 0;
}

// Drops a temporary file that is not to be put in place.
void discard(temporary_file& file) {
  if (file.fd < 0) return;
  finish_temporary(false, file, [] { return false; });
  close(file.fd);
  file.fd = -1;
}

// Puts the temporary file in place with `rename`, then syncs the directory and, for FAT, where a
// renamed file's directory entry reaches the disk only with the file, the file again.
template <typename rename_step>
bool put_in_place(temporary_file& file, rename_step rename) {
  bool ok =
      finish_temporary(true, file, rename) && fsync(file.directory) == 0 && fsync(file.fd) == 0;
  ok = close(file.fd) == 0 && ok;
  file.fd = -1;
  return ok;
}

// An SMB server with Windows semantics refuses a rename onto a file that is open, and the
// Linux client then deletes the target and tries again: the open list would vanish when it is
// closed. There, as the Windows build does, the list is closed just before the rename; the new
// one is locked from its creation, so a run that takes the old one's lock meanwhile finds it.
bool is_an_smb_share(int directory) {
  constexpr decltype(statfs::f_type) cifs_magic = 0xFF534D42, smb2_magic = 0xFE534D42;
  struct statfs status;
  return fstatfs(directory, &status) == 0 &&
         (status.f_type == cifs_magic || status.f_type == smb2_magic);
}

// What a temporary file's name leads to, for a rename on an SMB share.
enum class name_state {
  replaceable,  // the file to replace, or nothing
  replaced,     // another file: another run has replaced the list meanwhile
  unsettled,    // nothing to tell yet: pending deletion, say, until another run closes it
};

// On an SMB share the server refuses a rename onto a file that another run has open for a
// moment (to try its lock), and the Linux client then marks the target for deletion and tries
// again: the name is pending deletion until that run closes the file, and free after. So a
// refused rename is tried again for a while, as the Windows build does, while `state()` says the
// name may be replaced.
template <typename state_function>
bool rename_on_a_share(const temporary_file& file, state_function state) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    name_state now = state();
    if (now == name_state::replaced) return false;
    if (now == name_state::replaceable && rename_onto_its_name(file)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The close-before-rename step. Right before each try, the name must lead to the list that was
// loaded, or to nothing where the client has deleted it: another run may have taken the closed
// list's lock and replaced it.
bool rename_onto_closed_list(temporary_file& file) {
  struct stat loaded;
  if (fstat(the_list.file, &loaded) != 0) return false;
  close(the_list.file);
  the_list.file = -1;
  return rename_on_a_share(file, [&] {
    struct stat there;
    if (fstatat(file.directory, file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      return same_file(there, loaded) ? name_state::replaceable : name_state::replaced;
    }
    return errno == ENOENT ? name_state::replaceable : name_state::unsettled;
  });
}

// Puts the list's temporary file in place once the name still leads to the locked list.
bool put_list_in_place(temporary_file& file, bool close_first) {
  if (!list_is_in_place()) return false;
  return put_in_place(file, [&] {
    return close_first ? rename_onto_closed_list(file) : rename_onto_its_name(file);
  });
}

// The backup replaces whatever stands at its name.
bool put_backup_in_place(temporary_file& file, bool on_a_share) {
  return put_in_place(file, [&] {
    return on_a_share ? rename_on_a_share(file, [] { return name_state::replaceable; })
                      : rename_onto_its_name(file);
  });
}

// The rename would bypass the protection of a backup that the user may not write.
bool backup_is_protected(int here, const std::string& backup) {
  struct stat existing;
  return fstatat(here, backup.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(existing.st_mode) && faccessat(here, backup.c_str(), W_OK, 0) != 0;
}

// Where the list cannot be opened: another client's replacement passing, or no list.
list_lock not_opened() {
  list_lock state = is_passing(errno) ? list_lock::busy : list_lock::missing;
  close_the_list();
  return state;
}

}  // namespace

list_lock open_sound_list(std::string_view name) {
  close_the_list();
  the_list.opened_as = name;
  if (!follow_links(the_list.opened_as, the_list.directory, the_list.name)) return not_opened();
  // O_NONBLOCK keeps the open of a FIFO from waiting; its type refuses it right after.
  constexpr int flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  const char* at = the_list.name.c_str();
  the_list.file = openat(the_list.directory, at, O_RDWR | flags);
  bool writable = the_list.file >= 0;
  if (!writable && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    the_list.file = openat(the_list.directory, at, O_RDONLY | flags);
  }
  struct stat status;
  if (the_list.file < 0 || fstat(the_list.file, &status) != 0) return not_opened();
  if (!S_ISREG(status.st_mode)) {
    close_the_list();
    return list_lock::missing;
  }
  if (!kernel_opens_the_same(the_list.opened_as.c_str(), status)) return not_opened();
  if (!writable) return list_lock::not_writable;
  list_lock state = lock_file(the_list.file);
  if (state == list_lock::busy) close_the_list();
  the_list.held = state == list_lock::held;
  return state;
}

void close_sound_list() { close_the_list(); }

bool read_open_sound_list(std::string& bytes) {
  struct stat status;
  return the_list.file >= 0 && fstat(the_list.file, &status) == 0 &&
         read_reported_size(the_list.file, status.st_size, bytes);
}

void remove_leftover_temporary_files(std::string_view backup_name, std::vector<std::string>& live) {
  if (the_list.held) remove_leftovers_of_both(backup_name, live);
}

void find_live_temporary_files(std::string_view name, std::vector<std::string>& live) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return;
  remove_leftovers(here, {name}, false, live);
  close(here);
}

bool open_sound_list_can_be_replaced() { return the_list.held && list_is_in_place(); }

bool open_sound_list_is_in_place() { return the_list.file >= 0 && list_is_in_place(); }

replacement back_up_and_replace_open_sound_list(std::string_view backup_name,
                                                std::string_view bytes) {
  std::string old_bytes;
  if (!the_list.held || !read_open_sound_list(old_bytes)) return replacement::backup_failed;
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return replacement::backup_failed;
  temporary_file backup{here, std::string(backup_name), 0};
  temporary_file list{the_list.directory, the_list.name, 1};
  bool close_first = is_an_smb_share(the_list.directory);
  replacement result = replacement::backup_failed;
  // Where the list is closed before the renames, both are locked: an unlocked one would then be
  // a killed run's leftover to any other run.
  if (!backup_is_protected(here, backup.name) && prepare(backup, old_bytes, close_first)) {
    result = replacement::list_failed;
    if (prepare(list, bytes, close_first) && list_is_in_place()) {
      result = !put_backup_in_place(backup, is_an_smb_share(here)) ? replacement::backup_failed
               : !put_list_in_place(list, close_first)             ? replacement::list_failed
                                                                   : replacement::done;
    }
  }
  discard(backup);
  discard(list);
  close(here);
  return result;
}

void install_interruption_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interruption;
  action.sa_mask = interruptions();
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool console_closes_with_the_program() { return false; }

void use_descriptors_of_this_thread_alone() {
  // Linux only; where it fails, the thread shares the table as before, only slower.
  // ThreadSanitizer takes one descriptor number for one file in every thread, and would report
  // two threads' own files under one number as a race.
#if defined(CLONE_FILES) && !defined(__SANITIZE_THREAD__)
  unshare(CLONE_FILES);
#endif
}

// A worker probes, names and sorts: far less than this, which is still many pages.
constexpr std::size_t worker_stack_size = 256 * 1024;

void keep_threads_small() {
  // The scan's workers allocate little, and from per-thread caches first: one heap costs them
  // next to nothing. Each would otherwise take the stack size of the main thread's limit, 8 MiB.
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  pthread_attr_t small;
  if (pthread_attr_init(&small) != 0) return;
  if (pthread_attr_setstacksize(&small, worker_stack_size) == 0) pthread_setattr_default_np(&small);
  pthread_attr_destroy(&small);
#endif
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

}  // namespace

bool find_files(std::string_view suffix, const std::function<void(found_file&&)>& found) {
  DIR* directory = opendir(".");
  if (directory == nullptr) return true;
  for (;;) {
    errno = 0;
    const dirent* item = readdir(directory);
    if (item == nullptr) break;
    found_file entry;
    if (!ends_with_ignoring_case(item->d_name, suffix)) continue;
    if (!is_file_or_directory(*item, entry.is_directory)) continue;
    entry.name = item->d_name;
    found(std::move(entry));
  }
  // readdir gives no entry both at the end and on a failed read; only the failure sets errno.
  bool complete = errno == 0;
  closedir(directory);
  return complete;
}

bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size) {
  // The search saw a regular file, but it may have been replaced since: by a FIFO, whose open
  // O_NONBLOCK keeps from waiting, or by a directory.
  struct stat status;
  int fd = open_regular_file(entry.name.c_str(), status);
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
