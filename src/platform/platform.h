// The operating-system services the program needs, behind one OS-neutral interface: files in a
// folder, the directory's listing and search, the console, interruptions and the scan's
// threads. Each operating system has its own implementation file; CMake picks the one built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The file services that the list's protocol is built from, one service each. Names of the
// list's folders are bytes: on POSIX as the file system stores them, on Windows UTF-8.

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
  missing,    // no regular file opens under the name
};

/// Opens the regular file that `name` in the working directory leads to, after the links that
/// the system itself follows, for writing too where it may; `where` and `name_there` are then
/// the folder it lies in and its name there. Never waits for a FIFO; a FIFO, a device or a
/// folder is missing.
opened open_following_links(std::string_view name, open_file& file, open_folder& where,
                            std::string& name_there);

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

/// True where an open of a file that another client holds may wait on the server until that
/// client lets go of its caching of the file: an SMB share (never on Windows, see there).
bool opens_wait_on_other_clients(const native_folder& folder);

/// Removes the file `name` in `folder`, never what a link leads to.
bool remove_at(const native_folder& folder, std::string_view name);

/// What create_new_file did: made the file, found an entry of that name, or failed otherwise.
enum class creation { created, exists, failed };

/// Creates `name` in `folder` for reading and writing, only if no entry has that name, open to
/// this user alone and shared as the list is (on Windows: deleted, renamed and opened by others
/// while open).
creation create_new_file(const native_folder& folder, std::string_view name, open_file& file);

/// Makes the interruption handlers remove `name` in `folder` (slot 0 or 1) if the run is
/// interrupted, or, for an empty `name`, no longer. Call it while interruptions are held.
void list_for_interruption(std::size_t slot, const native_folder& folder, std::string_view name);

/// Keeps the interruption handlers from running until release_interruptions, so that no file is
/// removed while it is created or renamed, nor left behind between the two.
void hold_interruptions();
void release_interruptions();

/// A number that tells this process from any other running now.
std::uint64_t process_number();

/// Writes all of `bytes` at the file's position: a full disk or a file-size limit can accept
/// part of a write without reporting an error.
bool write_all(native_file& file, std::string_view bytes);

/// What read_whole got.
enum class reading {
  whole,
  passing,  // the file was replaced meanwhile by another client (NFS's ESTALE): try again
  failed,   // it yields more (it may never end) or fewer bytes than it reports, or cannot be read
};

/// Reads the whole file into `bytes`: the size it reports, after which it must end.
reading read_whole(const native_file& file, std::string& bytes);

/// Flushes the file's content and metadata to the disk.
bool flush(native_file& file);

/// Flushes the folder's entries to the disk where the system lets a program do so; on FAT, the
/// whole file system's metadata after them.
bool flush_folder(const native_folder& folder);

/// True where a journal holds in order what `folder`'s file system frees when a replaced file is
/// closed (ext4, XFS), so that the close needs no flush_folder after it; false elsewhere, on FAT
/// above all, which frees a replaced file's clusters only on that close.
bool closing_needs_no_flush(const native_folder& folder);

/// Gives `to` what `from` has that a copy should keep: on POSIX its owner where this user may
/// set it, group, mode, ACL and extended attributes, never wider than `from` has them; on Windows
/// its hidden, system, archive and not-indexed attributes and its DACL. False where what must
/// come along cannot.
bool copy_metadata(const native_file& from, native_file& to);

enum class rename_result {
  done,
  failed,
  refused,          // another's open handle stands in the way for now
  needs_no_target,  // the system renames onto no file that is open anywhere
};

/// Renames the open file `file`, `from` in `folder`, onto `to`, replacing a file there even
/// while it is open: POSIX does; Windows 10 1809 and later with POSIX semantics on NTFS.
/// needs_no_target where the system cannot: on SMB shares, where a refused rename makes the
/// Linux client delete the target and try again, and on older Windows, FAT and Wine.
rename_result rename_open_file(native_file& file, const native_folder& folder,
                               std::string_view from, std::string_view to);

/// Renames `from` in `folder` onto `to`, where no program should hold `to` open: refused while
/// one still does, and on an SMB share on any failure, since the server answers so for a name
/// pending deletion. Never copies.
rename_result rename_onto_closed_file(const native_folder& folder, std::string_view from,
                                      std::string_view to);

/// The time of a clock that never goes back, and a pause of the calling thread.
std::chrono::steady_clock::time_point clock_now();
void pause_for(std::chrono::milliseconds time);

/// Installs the handlers that make an interrupted run remove its temporary file before it ends
/// with the usual status of the interruption: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C,
/// Ctrl-Break and closing the console on Windows. Call once, before any file is written.
void install_interruption_handlers();

/// True when the program's console was made for it alone, as when Explorer starts it, and
/// standard input and output are that console: the window then closes when the program ends.
/// Never on POSIX, nor for a command prompt, a batch file or redirected streams.
bool console_closes_with_the_program();

/// One entry of a directory search. Names are bytes: on POSIX as the file system stores them,
/// on Windows in the OEM code page, the console's.
struct found_file {
  bool is_directory = false;  // after following a symbolic link
  // The low 32 bits of the size in bytes. On POSIX only read_found_file learns it, from the
  // open file, so that the search itself costs no system call per entry.
  std::uint32_t size_low = 0;
  std::string name;  // the name exactly as the file system stores it
  // False when the name has no exact form in the OEM code page (Windows only); `name` then
  // holds "?" for each character that the code page lacks, and names no file.
  bool name_is_exact = true;
};

/// Hands `found` each regular file and directory of the working directory whose name ends in
/// `suffix`, ignoring letter case, in the order the system gives them, as it reads them. A
/// search that cannot start finds nothing. Returns false when the directory could not be read to
/// its end: the entries were then not all there are.
bool find_files(std::string_view suffix, const std::function<void(found_file&&)>& found);

/// Both list_names of `here`, the working directory, and find_files, in one read of it where the
/// system allows (not on Windows, whose search matches the suffix itself); `names` and `found`
/// get their entries as they are read. Returns what find_files returns.
bool list_names_and_find_files(const native_folder& here, std::string_view part,
                               std::vector<std::string>& names, std::string_view suffix,
                               const std::function<void(found_file&&)>& found);

/// Gives the calling thread file descriptors of its own (on Linux, a private descriptor table),
/// so that threads that open and close files at once do not wait on one table's lock. A file
/// that the thread opens afterwards is its own; it must close it itself. Elsewhere does nothing.
void use_descriptors_of_this_thread_alone();

/// A count of reads from the disk that only grows: on Linux those that this thread has waited
/// for, on Windows those of the working directory's volume, for every process; none where the
/// system cannot tell (a Windows share, Wine).
std::optional<std::uint64_t> disk_reads_so_far();

/// Makes the threads that the program starts from now on cost little address space: small
/// stacks, and on glibc the process's one heap instead of one of their own (each reserves 64 MiB),
/// so that a tight address-space limit (ulimit -v) still leaves the main thread room. Their work
/// needs neither more stack nor a heap of its own.
void keep_threads_small();

/// Returns to the system the memory that the program has freed, where the allocator keeps it
/// resident (glibc's heap), so that memory taken from elsewhere next does not add to it.
/// Elsewhere does nothing.
void give_back_freed_memory();

/// Reads the first `size` bytes of the regular file that the search found as `entry` into
/// `bytes`. On POSIX it also completes entry.size_low, from the file it opened, so that the
/// size and the header are those of one file, at the cost of no further call. Returns false when
/// it cannot be opened, is no longer a regular file, or holds fewer bytes (on POSIX, reading
/// nothing from a file that reports fewer). May run for
/// different entries on several threads.
bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size);
