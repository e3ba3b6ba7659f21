// The file services that the list's protocol is built from, one service each, behind one
// OS-neutral interface; each operating system has its own implementation file, which CMake
// picks. Names of the list's folders are bytes: on POSIX as the file system stores them, on
// Windows UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// A folder or a file that the program holds: on POSIX an open descriptor, on Windows an open
/// handle or, for a folder, its path. Each OS defines it; closed when its owner is dropped.
struct native_folder;
struct native_file;
struct folder_closer {
  void operator()(native_folder* folder) const;
};
struct file_closer {
  void operator()(native_file* file) const;
};
using open_folder = std::unique_ptr<native_folder, folder_closer>;
using open_file = std::unique_ptr<native_file, file_closer>;

/// What tells one file from another on one machine: equal for two names of one file.
struct file_identity {
  std::uint64_t volume = 0, index = 0;
  bool operator==(const file_identity&) const = default;
};

/// The working directory; empty where it cannot be opened.
open_folder open_working_folder();

/// True when `a` and `b` are one folder.
bool is_same_folder(const native_folder& a, const native_folder& b);

/// What open_following_links got.
enum class opened {
  writable,   // open for reading and writing
  read_only,  // the user may not write it, or another program holds it so
  passing,    // another client's replacement is passing over the name: try again
  not_now,    // another program's open refuses this one for now (Windows' sharing): try again
  missing,    // no regular file opens under the name
};

/// Opens the regular file that `name` in the working directory leads to, after the links that
/// the system itself follows, for writing too where `for_writing` and the user may; `where` and
/// `name_there` are then the folder it lies in and its name there. Never waits for a FIFO; a
/// FIFO, a device or a folder is missing.
opened open_following_links(std::string_view name, bool for_writing, open_file& file,
                            open_folder& where, std::string& name_there);

/// What try_lock got.
enum class lock_state { held, busy, unsupported };

/// Takes, without waiting, the lock that every run of either build takes on a list, on any
/// machine that shares the folder: a record lock on one byte far beyond any file's end, so
/// that readers are never blocked. Held until `file` is closed.
lock_state try_lock(native_file& file);

/// Sets `identity` to that of the open `file` (its device and file number, or volume and file
/// index); false where the system cannot tell.
bool identity_of(const native_file& file, file_identity& identity);

/// What a name in a folder is.
enum class lookup {
  found,      // a file, whose identity is then set
  absent,     // nothing
  unsettled,  // nothing to tell yet: pending deletion on an SMB share, say
};

/// The identity of what `name` in `folder` is: the link itself where `follow_links` is false.
lookup identity_at(const native_folder& folder, std::string_view name, bool follow_links,
                   file_identity& identity);

/// What may_be_replaced found.
enum class permission { yes, no, not_now };

/// Whether a rename may replace the file `name` in `folder`: the user may delete it and (on
/// Windows) no other program holds it without the delete sharing that a rename needs; not_now
/// for a refusal that an open handle of another program's gives. Always yes on POSIX.
permission may_be_replaced(const native_folder& folder, std::string_view name);

/// Whether a system that renames onto no open file could rename onto `name` in `folder` now:
/// not_now while anybody has the file open, even with every sharing mode. Always yes on POSIX.
permission may_be_renamed_onto(const native_folder& folder, std::string_view name);

/// True when `name` in `folder` is a file that a rename would replace without asking for the
/// right to write it: a regular file the user may not write (on Windows, a read-only file), or
/// on Windows a folder.
bool is_protected(const native_folder& folder, std::string_view name);

/// Adds to `names` the names of the entries of `folder` that hold `part`; false when it cannot
/// be read.
bool list_names(const native_folder& folder, std::string_view part,
                std::vector<std::string>& names);

/// True when `name` in `folder` is a regular file, never a link or what it leads to.
bool is_regular_file_at(const native_folder& folder, std::string_view name);

/// What lock_at found of a file.
enum class lock_seen {
  locked,  // as try_lock locks, by another open file, which may be this process's
  free,    // not locked, or it cannot be told
  gone,    // no file has the name any more
};

/// Whether the regular file `name` in `folder` is locked as try_lock locks.
lock_seen lock_at(const native_folder& folder, std::string_view name);

/// True where `folder` lies on an SMB share that Linux's own client mounts: its server refuses a
/// rename onto a file that is open anywhere, which the client turns into a delete of the target
/// and a second try, and refuses one onto a name pending deletion with any error; and an open of
/// a file that another client holds may wait on the server until that client lets go of its
/// caching of it. Always false on Windows (see there).
bool is_a_linux_smb_mount(const native_folder& folder);

/// Removes the file `name` in `folder`, never what a link leads to.
bool remove_at(const native_folder& folder, std::string_view name);

/// What create_new_file did: made the file, found an entry of that name, or failed otherwise.
enum class creation { created, exists, failed };

/// Creates `name` in `folder` for reading and writing, only if no entry has that name, open to
/// this user alone and shared as the list is (on Windows: deleted, renamed and opened by others
/// while open).
creation create_new_file(const native_folder& folder, std::string_view name, open_file& file);

/// Makes `name` in `folder` a second name of the regular file `from` in `from_folder` (never of
/// what a link leads to), only if no entry has that name, and opens it for reading. Failed where
/// the system cannot (Windows, FAT, another file system), and where the file is another user's
/// and this one is not root: that name would then be the other user's, where a copy is this
/// user's, and a sticky folder would keep this user from renaming or removing it.
creation create_second_name(const native_folder& from_folder, std::string_view from,
                            const native_folder& folder, std::string_view name, open_file& file);

/// What reported_size, read_at and write_some got.
enum class transfer {
  done,
  passing,  // the file was replaced meanwhile by another client (NFS's ESTALE): try again
  failed,
};

/// Sets `size` to the size in bytes that the open `file` reports.
transfer reported_size(const native_file& file, std::uint64_t& size);

/// Reads up to `size` bytes at `offset` into `into`, setting `got` to how many: 0 at the end.
transfer read_at(const native_file& file, std::uint64_t offset, char* into, std::size_t size,
                 std::size_t& got);

/// Writes up to all of `bytes` at the file's position, setting `put` to how many: a full disk
/// or a file-size limit can accept part of a write without reporting an error.
transfer write_some(native_file& file, std::string_view bytes, std::size_t& put);

/// Writes all of `bytes` at the file's position, by write_some: false where one puts nothing.
bool write_all(native_file& file, std::string_view bytes);

/// What read_whole got.
enum class reading {
  whole,
  passing,  // the file was replaced meanwhile by another client: try again
  failed,   // it yields more (it may never end) or fewer bytes than it reports, or cannot be read
};

/// Reads the whole file into `bytes`, by read_at: the size it reports, after which it must end.
reading read_whole(const native_file& file, std::string& bytes);

/// Flushes the file's content and metadata to the disk.
bool flush(native_file& file);

/// Starts writing the file's content to the disk without waiting for it, so that a flush soon
/// after waits less; false where the system has no such call (Windows).
bool start_flush(native_file& file);

/// Flushes the folder's entries to the disk where the system lets a program do so; on FAT, the
/// whole file system's metadata after them.
bool flush_folder(const native_folder& folder);

/// True where a flush of `folder` alone makes durable what a rename there, or the close of the
/// file it replaced, did (ext4, XFS; tmpfs keeps nothing): a renamed file then needs no flush of
/// its own, nor the folder another after that close. False elsewhere, on FAT above all, which
/// writes a renamed file's entry only with the file, and frees a replaced file's clusters only
/// when it is closed.
bool folder_flush_suffices(const native_folder& folder);

/// Gives `to` what `from` has that a copy should keep: on POSIX its owner where this user may
/// set it, group, mode, ACL and extended attributes, never wider than `from` has them; on Windows
/// its hidden, system, archive and not-indexed attributes and its DACL. False where what must
/// come along cannot.
bool copy_metadata(const native_file& from, native_file& to);

/// What a rename got.
enum class rename_result {
  done,
  failed,
  refused,          // another's open handle stands in the way for now
  needs_no_target,  // the system renames onto no file that is open anywhere
};

/// Renames the open file `file`, `from` in `folder`, onto `to`, replacing a file there even
/// while it is open: POSIX does; Windows 10 1809 and later with POSIX semantics on NTFS.
/// needs_no_target where the system cannot (older Windows, FAT, Wine, a share), refused where
/// another program's open of the target stands in the way.
rename_result rename_open_file(native_file& file, const native_folder& folder,
                               std::string_view from, std::string_view to);

/// Renames `from` in `folder` onto `to`, where no program should hold `to` open: refused while
/// one still does. Never copies.
rename_result rename_onto_closed_file(const native_folder& folder, std::string_view from,
                                      std::string_view to);
