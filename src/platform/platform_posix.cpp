#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/lock_byte.h"
#include "platform/process.h"
#include "platform/scan_services.h"
#include "platform/suffix_match.h"

namespace {

// An NFS client that opened the name by a cached entry meanwhile replaced learns it here.
transfer failed_transfer() { return errno == ESTALE ? transfer::passing : transfer::failed; }

// `fd` where it is a regular file; otherwise closes it. -1 stays -1.
int regular_or_closed(int fd, struct stat& status) {
  if (fd < 0) return -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  close(fd);
  return -1;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused right after.
int open_for_probing(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
opened not_opened() {
  return errno == ESTALE || errno == EAGAIN ? opened::passing : opened::missing;
}

// What the kernel's own open of the name finds of the file that the walk opened: the walk would
// follow a link that the kernel refuses (fs.protected_symlinks, in a sticky folder), and a name
// that now leads to another file was replaced meanwhile.
opened as_the_kernel_opens(const char* name, const struct stat& walked, opened how) {
  int by_kernel = open(name, O_PATH | O_CLOEXEC);
  if (by_kernel < 0) return not_opened();
  struct stat status;
  bool same = fstat(by_kernel, &status) == 0 && same_file(walked, status);
  close(by_kernel);
  return same ? how : opened::passing;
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

using file_system_type = decltype(statfs::f_type);

// The type of the file system that `directory` is on, or 0 where the system cannot tell.
file_system_type file_system_of(int directory) {
  struct statfs status;
  return fstatfs(directory, &status) == 0 ? status.f_type : 0;
}

constexpr file_system_type cifs_magic = 0xFF534D42, smb2_magic = 0xFE534D42, nfs_magic = 0x6969;

bool is_smb(file_system_type type) { return type == cifs_magic || type == smb2_magic; }

// An SMB server with Windows semantics refuses a rename onto a file that is open, and the
// Linux client then deletes the target and tries again: the open list would vanish when it is
// closed.
bool is_an_smb_share(int directory) { return is_smb(file_system_of(directory)); }

// NFS or SMB, where every file held open is an open on the server too.
bool working_directory_is_on_a_share() {
  struct statfs status;
  return statfs(".", &status) == 0 && (is_smb(status.f_type) || status.f_type == nfs_magic);
}

bool is_on_fat(int directory) {
  constexpr file_system_type fat_magic = 0x4d44;
  return file_system_of(directory) == fat_magic;
}

// The rename would bypass the protection of a backup that the user may not write.
bool write_is_refused(int here, const char* name) {
  struct stat existing;
  return fstatat(here, name, &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode) &&
         faccessat(here, name, W_OK, 0) != 0;
}

sigset_t held_mask;

}  // namespace

struct native_folder {
  int fd;
  bool on_an_smb_share;
};
struct native_file {
  int fd;
};

void folder_closer::operator()(native_folder* folder) const {
  close(folder->fd);
  delete folder;
}

void file_closer::operator()(native_file* file) const {
  close(file->fd);
  delete file;
}

open_folder open_working_folder() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return open_folder(fd < 0 ? nullptr : new native_folder{fd, is_an_smb_share(fd)});
}

bool is_same_folder(const native_folder& a, const native_folder& b) {
  struct stat one, other;
  return fstat(a.fd, &one) == 0 && fstat(b.fd, &other) == 0 && same_file(one, other);
}

opened open_following_links(std::string_view name, bool for_writing, open_file& file,
                            open_folder& where, std::string& name_there) {
  int directory;
  if (!follow_links(std::string(name), directory, name_there)) return not_opened();
  where.reset(new native_folder{directory, is_an_smb_share(directory)});
  // O_NONBLOCK keeps the open of a FIFO from waiting; its type refuses it right after.
  constexpr int flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = for_writing ? openat(directory, name_there.c_str(), O_RDWR | flags) : -1;
  bool writable = fd >= 0;
  if (!for_writing ||
      (!writable && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))) {
    fd = openat(directory, name_there.c_str(), O_RDONLY | flags);
  }
  if (fd < 0) return not_opened();
  file.reset(new native_file{fd});
  struct stat status;
  if (fstat(fd, &status) != 0) return not_opened();
  if (!S_ISREG(status.st_mode)) return opened::missing;
  return as_the_kernel_opens(std::string(name).c_str(), status,
                             writable ? opened::writable : opened::read_only);
}

// Open file description locks belong to the open file, not to the process, so no other open or
// close of the file can drop them; they conflict with the process locks that Wine takes for
// the Windows build, and NFS and SMB carry both to the server.
lock_state try_lock(native_file& file) {
  flock range = lock_byte(F_WRLCK);
  if (fcntl(file.fd, F_OFD_SETLK, &range) == 0) return lock_state::held;
  bool busy = errno == EACCES || errno == EAGAIN || errno == ESTALE;
  return busy ? lock_state::busy : lock_state::unsupported;
}

bool identity_of(const native_file& file, file_identity& identity) {
  struct stat status;
  if (fstat(file.fd, &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

// An SMB client answers a stat from the attributes that it cached, which can still show under a
// name the file that another client has renamed another onto since. An open asks the server,
// and fails (ESTALE, or EINVAL from Linux's client) where the name now leads to another file
// than the cached one.
bool stat_from_the_server(const native_folder& folder, const std::string& name, bool follow_links,
                          struct stat& status) {
  int fd = openat(folder.fd, name.c_str(),
                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // A link itself, or a file this user may not read: only the cached attributes tell.
    if (errno != ELOOP && errno != EACCES && errno != EPERM) return false;
    return fstatat(folder.fd, name.c_str(), &status, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  }
  bool known = fstat(fd, &status) == 0;
  close(fd);
  return known;
}

lookup identity_at(const native_folder& folder, std::string_view name, bool follow_links,
                   file_identity& identity) {
  struct stat status;
  std::string at(name);
  bool known = folder.on_an_smb_share ? stat_from_the_server(folder, at, follow_links, status)
                                      : fstatat(folder.fd, at.c_str(), &status,
                                                follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  if (!known) return errno == ENOENT || errno == ENOTDIR ? lookup::absent : lookup::unsettled;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return lookup::found;
}

permission may_be_replaced(const native_folder&, std::string_view) { return permission::yes; }

permission may_be_renamed_onto(const native_folder&, std::string_view) { return permission::yes; }

bool is_protected(const native_folder& folder, std::string_view name) {
  return write_is_refused(folder.fd, std::string(name).c_str());
}

namespace {

enum class folder_read { complete, incomplete, not_opened };

// Reads the folder `fd` from its start, handing `visit` each entry.
template <typename visitor>
folder_read read_folder(int fd, visitor visit) {
  // A description of its own, so that each pass reads the directory from its start.
  int reading = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An NFS client trusts what it cached of a folder, its listing and the names it found
  // missing, until the folder's attributes time out: asked for them, the server tells it of
  // other clients' changes since.
  struct statx attributes;
  if (reading >= 0)
    statx(reading, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &attributes);
  DIR* entries = reading >= 0 ? fdopendir(reading) : nullptr;
  if (entries == nullptr) {
    if (reading >= 0) close(reading);
    return folder_read::not_opened;
  }
  for (;;) {
    errno = 0;
    const dirent* item = readdir(entries);
    if (item == nullptr) break;
    visit(*item);
  }
  // readdir gives no entry both at the end and on a failed read; only the failure sets errno.
  folder_read read = errno == 0 ? folder_read::complete : folder_read::incomplete;
  closedir(entries);
  return read;
}

void add_if_it_holds(const dirent& item, std::string_view part, std::vector<std::string>& names) {
  if (std::string_view(item.d_name).find(part) != std::string_view::npos) {
    names.emplace_back(item.d_name);
  }
}

}  // namespace

bool list_names(const native_folder& folder, std::string_view part,
                std::vector<std::string>& names) {
  auto add = [&](const dirent& item) { add_if_it_holds(item, part, names); };
  return read_folder(folder.fd, add) == folder_read::complete;
}

bool is_regular_file_at(const native_folder& folder, std::string_view name) {
  struct stat status;
  return fstatat(folder.fd, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

// A share answers ESTALE for a name that another client has just renamed a file onto.
lock_seen lock_at(const native_folder& folder, std::string_view name) {
  int fd = openat(folder.fd, std::string(name).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESTALE ? lock_seen::gone : lock_seen::free;
  flock range = lock_byte(F_WRLCK);
  bool locked = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  close(fd);
  return locked ? lock_seen::locked : lock_seen::free;
}

bool is_a_linux_smb_mount(const native_folder& folder) { return folder.on_an_smb_share; }

// unlinkat never follows a link.
bool remove_at(const native_folder& folder, std::string_view name) {
  return unlinkat(folder.fd, std::string(name).c_str(), 0) == 0;
}

creation create_new_file(const native_folder& folder, std::string_view name, open_file& file) {
  int fd = openat(folder.fd, std::string(name).c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? creation::exists : creation::failed;
  file.reset(new native_file{fd});
  return creation::created;
}

creation create_second_name(const native_folder& from_folder, std::string_view from,
                            const native_folder& folder, std::string_view name, open_file& file) {
  std::string source(from), made(name);
  struct stat status;
  if (fstatat(from_folder.fd, source.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || (status.st_uid != geteuid() && geteuid() != 0)) {
    return creation::failed;
  }
  if (linkat(from_folder.fd, source.c_str(), folder.fd, made.c_str(), 0) != 0) {
    return errno == EEXIST ? creation::exists : creation::failed;
  }
  int fd = openat(folder.fd, made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(folder.fd, made.c_str(), 0);
    return creation::failed;
  }
  file.reset(new native_file{fd});
  return creation::created;
}

void list_for_interruption(std::size_t slot, const native_folder& folder, std::string_view name) {
  listed_temporary& record = record_of(slot);
  record.listed = 0;
  if (name.empty()) return;
  // A name that create_new_file made fits, since the kernel makes none longer than NAME_MAX;
  // the fortified copy checks it all the same.
  std::memcpy(record.name, name.data(), name.size());
  record.name[std::min(name.size(), sizeof record.name - 1)] = '\0';
  record.directory = folder.fd;
  record.listed = 1;
}

void hold_interruptions() {
  sigset_t blocked = interruptions();
  sigprocmask(SIG_BLOCK, &blocked, &held_mask);
}

void release_interruptions() { sigprocmask(SIG_SETMASK, &held_mask, nullptr); }

std::uint64_t process_number() { return static_cast<std::uint64_t>(getpid()); }

transfer write_some(native_file& file, std::string_view bytes, std::size_t& put) {
  ssize_t written;
  while ((written = write(file.fd, bytes.data(), bytes.size())) < 0 && errno == EINTR) {
  }
  put = written > 0 ? static_cast<std::size_t>(written) : 0;
  return written < 0 ? transfer::failed : transfer::done;
}

transfer reported_size(const native_file& file, std::uint64_t& size) {
  struct stat status;
  if (fstat(file.fd, &status) != 0) return failed_transfer();
  size = static_cast<std::uint64_t>(status.st_size);
  return transfer::done;
}

transfer read_at(const native_file& file, std::uint64_t offset, char* into, std::size_t size,
                 std::size_t& got) {
  ssize_t chunk;
  while ((chunk = pread(file.fd, into, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  got = chunk > 0 ? static_cast<std::size_t>(chunk) : 0;
  return chunk < 0 ? failed_transfer() : transfer::done;
}

// Every sync counts: a failed one is a failed write.
bool flush(native_file& file) { return fsync(file.fd) == 0; }

// Only a hint: a failed write shows in the flush that follows.
bool start_flush(native_file& file) {
  sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// FAT's fsync of a folder writes neither the sector that a rename emptied nor the allocation
// table: after a power cut the temporary file's old entry could still claim the clusters of the
// list it became. Where the folder is on FAT, the whole file system's metadata is made durable,
// after the folder's own entries.
bool flush_folder(const native_folder& folder) {
  return fsync(folder.fd) == 0 && (!is_on_fat(folder.fd) || syncfs(folder.fd) == 0);
}

// ext4 and XFS journal what a close frees (ext2, which shares ext4's number, needs fsck after
// any power cut), and write a renamed file's entry with its folder; tmpfs keeps nothing.
bool folder_flush_suffices(const native_folder& folder) {
  constexpr file_system_type ext_magic = 0xEF53, xfs_magic = 0x58465342, tmpfs_magic = 0x01021994;
  file_system_type type = file_system_of(folder.fd);
  return type == ext_magic || type == xfs_magic || type == tmpfs_magic;
}

bool copy_metadata(const native_file& from, native_file& to) {
  return take_on_metadata(to.fd, from.fd);
}

rename_result rename_onto_closed_file(const native_folder& folder, std::string_view from,
                                      std::string_view to) {
  bool done =
      renameat(folder.fd, std::string(from).c_str(), folder.fd, std::string(to).c_str()) == 0;
  return done ? rename_result::done : rename_result::failed;
}

// POSIX renames onto an open file as onto a closed one.
rename_result rename_open_file(native_file&, const native_folder& folder, std::string_view from,
                               std::string_view to) {
  return rename_onto_closed_file(folder, from, to);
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

std::optional<std::uint64_t> disk_reads_so_far() {
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_inblock);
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

void give_back_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

namespace {

// Whether the entry is a directory, or a regular file to be probed; anything else is left out.
// The type that readdir gives costs nothing; only a link, or a file system that gives no type,
// takes a stat, which follows links so that dangling ones drop out here. FIFOs, sockets and
// devices are never opened.
bool is_file_or_directory(int folder, const dirent& item, bool& is_directory) {
  if (item.d_type == DT_REG || item.d_type == DT_DIR) {
    is_directory = item.d_type == DT_DIR;
    return true;
  }
  if (item.d_type != DT_LNK && item.d_type != DT_UNKNOWN) return false;
  struct stat status;
  if (fstatat(folder, item.d_name, &status, 0) != 0) return false;
  is_directory = S_ISDIR(status.st_mode);
  return S_ISREG(status.st_mode) || is_directory;
}

// The working directory `folder` (or AT_FDCWD) read once, for names that hold `part`, none if it
// is empty, and for files. A search that cannot start finds nothing.
bool list_names_and_find_files(int folder, std::string_view part, std::vector<std::string>& names,
                               std::string_view suffix,
                               const std::function<void(found_file&&)>& found) {
  folder_read read = read_folder(folder, [&](const dirent& item) {
    if (!part.empty()) add_if_it_holds(item, part, names);
    found_file entry;
    if (!ends_with_ignoring_case(item.d_name, suffix)) return;
    if (!is_file_or_directory(folder, item, entry.is_directory)) return;
    entry.name = item.d_name;
    found(std::move(entry));
  });
  return read != folder_read::incomplete;
}

}  // namespace

bool find_files(std::string_view suffix, const std::function<void(found_file&&)>& found) {
  std::vector<std::string> none;
  return list_names_and_find_files(AT_FDCWD, {}, none, suffix, found);
}

bool list_names_and_find_files(const native_folder& here, std::string_view part,
                               std::vector<std::string>& names, std::string_view suffix,
                               const std::function<void(found_file&&)>& found) {
  return list_names_and_find_files(here.fd, part, names, suffix, found);
}

bool start_reading_found_files(std::span<found_file> entries, std::size_t size) {
  // A share's server would hold a chunk's files open at once for every thread: the threads of
  // old, one open each, keep its reads in flight instead. Some servers wedge under many opens.
  if (working_directory_is_on_a_share()) return false;
  // Threads that share one descriptor table (where one of its own was refused) need room there
  // for their probes' own opens: held files take no more than half of what the limit allows.
  rlimit limit;
  rlim_t most_held = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur / 2 : 0;
  for (found_file& entry : entries) {
    if (entry.is_directory || !entry.name_is_exact || entry.opened) continue;
    int fd = open_for_probing(entry.name.c_str());
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) break;
      continue;
    }
    if (static_cast<rlim_t>(fd) >= most_held) {
      close(fd);
      break;
    }
    try {
      entry.opened.reset(new native_file{fd});
    } catch (const std::bad_alloc&) {
      close(fd);
      break;
    }
    // Started, not waited for. A file system that reads nothing ahead ignores it, and the probe
    // reads as it would have.
    posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_WILLNEED);
  }
  return true;
}

namespace {

// The descriptor held open for `entry`, now the caller's to close; -1 where none is.
int held_descriptor(found_file& entry) {
  if (!entry.opened) return -1;
  int fd = entry.opened->fd;
  delete entry.opened.release();
  return fd;
}

}  // namespace

bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size) {
  // The search saw a regular file, but it may have been replaced since: by a FIFO, whose open
  // O_NONBLOCK keeps from waiting, or by a directory.
  struct stat status;
  int held = held_descriptor(entry);
  int fd = regular_or_closed(held >= 0 ? held : open_for_probing(entry.name.c_str()), status);
  if (fd < 0) return false;
  entry.size_low = static_cast<std::uint32_t>(status.st_size);
  // Too short to be a sound, and never read: the files of /proc report no bytes, and reading
  // some of them takes what they hold (the kernel's log).
  if (status.st_size < static_cast<off_t>(size)) {
    close(fd);
    return false;
  }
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
