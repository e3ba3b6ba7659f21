// The directory scan's services: the search for sound files, the read of their headers, and
// the threads and memory that the scan's probes use. One implementation file per operating
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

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
  // Held open from start_reading_found_files until read_found_file reads it.
  open_file opened;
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

/// Opens each regular file of `entries` (not a directory, nor a name that is not exact) and starts
/// the read of its first `size` bytes without waiting for it, so that the reads of read_found_file
/// that follow wait on the disk together, not one after another; each file stays open for it.
/// Where no more files can be open, leaves the rest to read_found_file. Returns false, having
/// done nothing, where the system cannot start a read ahead (Windows), or where each file held
/// open would be held on a server too (NFS, SMB).
bool start_reading_found_files(std::span<found_file> entries, std::size_t size);

/// Reads the first `size` bytes of the regular file that the search found as `entry` into
/// `bytes`. On POSIX it also completes entry.size_low, from the file it opened, so that the
/// size and the header are those of one file, at the cost of no further call. Returns false when
/// it cannot be opened, is no longer a regular file, or holds fewer bytes (on POSIX, reading
/// nothing from a file that reports fewer). Closes the file that start_reading_found_files held
/// for it. May run for different entries on several threads.
bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size);
