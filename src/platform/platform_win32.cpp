#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/lock_byte.h"
#include "platform/process.h"
#include "platform/scan_services.h"
#include "platform/suffix_match.h"

namespace {

// Windows gives a process that Ctrl-C ended this status.
constexpr UINT ended_by_ctrl_c = 0xC000013A;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes that a new list or backup takes over. Read-only is not among them: a list
// that has it is not written at all.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::wstring wide_in(UINT code_page, std::string_view name) {
  int size =
      MultiByteToWideChar(code_page, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(code_page, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  return wide;
}

// The program's names are bytes in the OEM code page; the file services are called with the
// wide names they stand for, so that the file opened is the very file that was found.
std::wstring wide_name(std::string_view name) { return wide_in(CP_OEMCP, name); }

// Stores `wide` in `name` in the OEM code page, with "?" for a character it lacks. Returns
// false when the name does not convert back to the same wide name: best fit would turn "ā"
// into "a", a name that may belong to another file.
bool oem_name(const wchar_t* wide, std::string& name) {
  int length = static_cast<int>(std::wcslen(wide));
  BOOL lossy = FALSE;
  int size =
      WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, "?", &lossy);
  name.assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide, length, name.data(), size, "?", &lossy);
  return !lossy && wide_name(name) == std::wstring_view(wide, static_cast<std::size_t>(length));
}

// Every file is named by a \\?\ path: Windows parses no DOS device name in it (aux.acm is a
// file, not the serial port) and allows it beyond MAX_PATH. The working directory's, ending in
// a backslash.
std::wstring working_directory() {
  DWORD size = GetFullPathNameW(L".", 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(L".", size, full.data(), nullptr));
  if (full.starts_with(L"\\\\?\\")) {
  } else if (full.starts_with(L"\\\\")) {
    full = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    full = L"\\\\?\\" + full;
  }
  if (!full.ends_with(L'\\')) full += L'\\';
  return full;
}

std::wstring long_path(std::string_view name) { return working_directory() + wide_name(name); }

// The \\?\ path of the file that `file` is, after every link; empty where it cannot be told.
std::wstring final_path_of(HANDLE file) {
  DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring path(size, L'\0');
  path.resize(GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED));
  return path;
}

bool same_path(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// One call moves at most a DWORD's worth.
DWORD chunk_of(std::size_t size) { return size > 1u << 30 ? 1u << 30 : static_cast<DWORD>(size); }

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

bool identity_of_handle(HANDLE file, file_identity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity = {info.dwVolumeSerialNumber,
              std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  return true;
}

// The list's protocol names its files in UTF-8, which holds any name Windows can.
std::wstring wide_of_utf8(std::string_view name) { return wide_in(CP_UTF8, name); }

std::string utf8_of(std::wstring_view wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string name(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), name.data(), size,
                      nullptr, nullptr);
  return name;
}

// LockFileEx on a range beyond the end of the file: it never stands in a reader's way. Wine
// mirrors it as a POSIX record lock, which the Linux build's lock meets.
lock_state lock_handle(HANDLE file) {
  OVERLAPPED at = at_offset(lock_offset);
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return lock_state::held;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? lock_state::busy : lock_state::unsupported;
}

bool is_locked_elsewhere(HANDLE file) {
  if (lock_handle(file) != lock_state::held) return GetLastError() == ERROR_LOCK_VIOLATION;
  OVERLAPPED at = at_offset(lock_offset);
  UnlockFileEx(file, 0, 1, 0, &at);
  return false;
}

// The final path of the working directory, ending in a backslash.
std::wstring final_working_directory() {
  HANDLE here = CreateFileW(working_directory().c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (here == INVALID_HANDLE_VALUE) return {};
  std::wstring path = final_path_of(here);
  CloseHandle(here);
  return path.ends_with(L'\\') ? path : path + L'\\';
}

// Gives `file` the kept attributes of `from` and its DACL where it can: an inherited DACL is
// inherited anew from the new file's directory.
bool take_on_metadata(HANDLE from, HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(from, &info)) return false;
  if ((info.dwFileAttributes & kept_attributes) != 0) {
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.FileAttributes = info.dwFileAttributes & kept_attributes;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return true;
}

// FileRenameInfoEx and its flags, as Windows 10 1809 defines them.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1, rename_posix_semantics = 0x2;

// Renames the open `file` onto `final_path` with POSIX semantics (Windows 10 1809 and later, on
// NTFS): it replaces a file that is open, as the list is, and the list stays locked meanwhile.
bool rename_onto_open_file(HANDLE file, const std::wstring& final_path) {
  // The call takes an NT path: \??\ for \\?\.
  std::wstring nt_path = L"\\??\\" + final_path.substr(4);
  std::size_t bytes = nt_path.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes, '\0');
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags = rename_replace_if_exists | rename_posix_semantics;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(rename->FileName, nt_path.data(), bytes);
  return SetFileInformationByHandle(file, file_rename_info_ex, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// The temporary files that may exist at a time, the backup's and the list's. The console
// handler runs on a thread of its own: the guard keeps it from deleting a file while it is being
// created or renamed.
SRWLOCK temporary_guard = SRWLOCK_INIT;
std::wstring temporary_paths[2];

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  AcquireSRWLockExclusive(&temporary_guard);
  for (const std::wstring& path : temporary_paths) {
    if (!path.empty()) DeleteFileW(path.c_str());
  }
  // Not ExitProcess: the C runtime's exit handlers could wait on a lock the main thread holds.
  TerminateProcess(GetCurrentProcess(), ended_by_ctrl_c);
  return TRUE;
}

constexpr DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

}  // namespace

struct native_folder {
  std::wstring path;  // a \\?\ path ending in a backslash
};
struct native_file {
  HANDLE handle;
};

void folder_closer::operator()(native_folder* folder) const { delete folder; }

void file_closer::operator()(native_file* file) const {
  CloseHandle(file->handle);
  delete file;
}

namespace {

std::wstring path_in(const native_folder& folder, std::string_view name) {
  return folder.path + wide_of_utf8(name);
}

// Opens `name` in `folder` with `access`, sharing everything, the link itself where
// `follow_links` is false.
HANDLE open_at(const native_folder& folder, std::string_view name, DWORD access,
               bool follow_links) {
  return CreateFileW(path_in(folder, name).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                     follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Wine opens a link, and deletes it, as its target, whatever the flags say: only a file whose
// final path is its own name there is a regular file of that folder.
bool is_its_own_file(HANDLE file, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & not_a_file) == 0 &&
         same_path(final_path_of(file), path);
}

}  // namespace

open_folder open_working_folder() {
  std::wstring path = final_working_directory();
  return open_folder(new native_folder{path.empty() ? working_directory() : path});
}

bool is_same_folder(const native_folder& a, const native_folder& b) {
  return same_path(a.path, b.path);
}

// A run about to replace the list opens it sharing nothing for a moment (may_be_renamed_onto), as
// a virus scanner may: that is neither a list held by another program nor a read-only one.
opened open_following_links(std::string_view name, bool for_writing, open_file& file,
                            open_folder& where, std::string& name_there) {
  std::wstring path = long_path(name);
  // READ_CONTROL reads the DACL that a new list takes over.
  constexpr DWORD read_access = GENERIC_READ | READ_CONTROL;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_ACCESS_DENIED;
  if (for_writing) {
    handle = CreateFileW(path.c_str(), read_access | GENERIC_WRITE, share_all, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (error == ERROR_SHARING_VIOLATION) return opened::not_now;
  // Windows refuses to open a read-only file for writing; Wine, run as root, does not.
  BY_HANDLE_FILE_INFORMATION info;
  if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  bool writable = handle != INVALID_HANDLE_VALUE;
  if (!writable && (error == ERROR_ACCESS_DENIED || error == ERROR_SUCCESS)) {
    handle = CreateFileW(path.c_str(), read_access, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    // Also what a file pending deletion answers, for a moment.
    DWORD refused = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (refused == ERROR_SHARING_VIOLATION || refused == ERROR_ACCESS_DENIED) {
      return opened::not_now;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) return opened::missing;
  file.reset(new native_file{handle});
  // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS; pipes and devices do, and
  // are refused by their type before anything is read.
  if (GetFileType(handle) != FILE_TYPE_DISK) return opened::missing;
  std::wstring final_path = final_path_of(handle);
  // Wine answers no final path longer than MAX_PATH.
  if (final_path.empty()) final_path = path;
  std::size_t slash = final_path.find_last_of(L'\\');
  where.reset(new native_folder{final_path.substr(0, slash + 1)});
  name_there = utf8_of(std::wstring_view(final_path).substr(slash + 1));
  return writable ? opened::writable : opened::read_only;
}

// LockFileEx on a range beyond the end of the file: it never stands in a reader's way. Wine
// mirrors it as a POSIX record lock, which the Linux build's lock meets.
lock_state try_lock(native_file& file) { return lock_handle(file.handle); }

bool identity_of(const native_file& file, file_identity& identity) {
  return identity_of_handle(file.handle, identity);
}

lookup identity_at(const native_folder& folder, std::string_view name, bool follow_links,
                   file_identity& identity) {
  HANDLE file = open_at(folder, name, 0, follow_links);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return absent ? lookup::absent : lookup::unsettled;
  }
  bool known = identity_of_handle(file, identity);
  CloseHandle(file);
  return known ? lookup::found : lookup::unsettled;
}

// DELETE access, which a rename onto the file needs, is refused where the user may not delete
// it, or while another program holds it without delete sharing.
permission may_be_replaced(const native_folder& folder, std::string_view name) {
  HANDLE file = open_at(folder, name, DELETE, false);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return permission::yes;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION ? permission::not_now : permission::no;
}

// Without POSIX semantics Windows renames onto no file that is open, whatever its sharing: an
// open that shares nothing succeeds only where no other handle exists. Other runs' opens of the
// list meet this one as a sharing violation and try again.
permission may_be_renamed_onto(const native_folder& folder, std::string_view name) {
  HANDLE file = CreateFileW(path_in(folder, name).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return permission::yes;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION ? permission::not_now : permission::no;
}

// A rename would bypass the read-only attribute, and can never replace a directory.
bool is_protected(const native_folder& folder, std::string_view name) {
  DWORD existing = GetFileAttributesW(path_in(folder, name).c_str());
  constexpr DWORD not_replaceable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY;
  return existing != INVALID_FILE_ATTRIBUTES && (existing & not_replaceable) != 0;
}

bool list_names(const native_folder& folder, std::string_view part,
                std::vector<std::string>& names) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = folder.path + L"*" + wide_of_utf8(part) + L"*";
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    names.push_back(utf8_of(data.cFileName));
  } while (FindNextFileW(search, &data));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return complete;
}

bool is_regular_file_at(const native_folder& folder, std::string_view name) {
  HANDLE file = open_at(folder, name, 0, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool regular = is_its_own_file(file, path_in(folder, name));
  CloseHandle(file);
  return regular;
}

// Opened for writing, as every run's own temporary file can be: Wine takes an exclusive lock on
// a handle that may only read as a shared one, and would miss another's lock.
lock_seen lock_at(const native_folder& folder, std::string_view name) {
  HANDLE file = open_at(folder, name, GENERIC_READ | GENERIC_WRITE, false);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    bool gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return gone ? lock_seen::gone : lock_seen::free;
  }
  bool locked = is_locked_elsewhere(file);
  CloseHandle(file);
  return locked ? lock_seen::locked : lock_seen::free;
}

// Windows' own client tells each refusal by its error; and a waiting run that kept the list open,
// as the protocol does on such a mount, would stand in the way of the holder's replacement, since
// Windows renames onto no open file (and Wine calls an NFS mount a network drive too).
bool is_a_linux_smb_mount(const native_folder&) { return false; }

bool remove_at(const native_folder& folder, std::string_view name) {
  std::wstring path = path_in(folder, name);
  HANDLE file = open_at(folder, name, DELETE, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO dispose{TRUE};
  bool removed = is_its_own_file(file, path) &&
                 SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(file);
  return removed;
}

// Shared as the list is, since it becomes the list while still open: the console handler may
// delete it, a rename move it, and other runs open it.
creation create_new_file(const native_folder& folder, std::string_view name, open_file& file) {
  HANDLE handle =
      CreateFileW(path_in(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                  share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_EXISTS ? creation::exists : creation::failed;
  }
  file.reset(new native_file{handle});
  return creation::created;
}

// The backup stays a copy, as CopyFile makes it: how NTFS's second names meet other programs'
// sharing modes is nothing that Wine can show.
creation create_second_name(const native_folder&, std::string_view, const native_folder&,
                            std::string_view, open_file&) {
  return creation::failed;
}

void list_for_interruption(std::size_t slot, const native_folder& folder, std::string_view name) {
  temporary_paths[slot] = name.empty() ? std::wstring() : path_in(folder, name);
}

void hold_interruptions() { AcquireSRWLockExclusive(&temporary_guard); }

void release_interruptions() { ReleaseSRWLockExclusive(&temporary_guard); }

std::uint64_t process_number() { return GetCurrentProcessId(); }

transfer write_some(native_file& file, std::string_view bytes, std::size_t& put) {
  DWORD written = 0;
  bool wrote = WriteFile(file.handle, bytes.data(), chunk_of(bytes.size()), &written, nullptr);
  put = written;
  return wrote ? transfer::done : transfer::failed;
}

transfer reported_size(const native_file& file, std::uint64_t& size) {
  LARGE_INTEGER reported;
  if (!GetFileSizeEx(file.handle, &reported)) return transfer::failed;
  size = static_cast<std::uint64_t>(reported.QuadPart);
  return transfer::done;
}

transfer read_at(const native_file& file, std::uint64_t offset, char* into, std::size_t size,
                 std::size_t& got) {
  DWORD read = 0;
  OVERLAPPED at = at_offset(offset);
  bool done =
      ReadFile(file.handle, into, chunk_of(size), &read, &at) || GetLastError() == ERROR_HANDLE_EOF;
  got = read;
  return done ? transfer::done : transfer::failed;
}

bool flush(native_file& file) { return FlushFileBuffers(file.handle) != 0; }

// Windows has no call that starts a file's writes to the disk and returns.
bool start_flush(native_file&) { return false; }

// A program cannot flush a folder's entries on Windows; MOVEFILE_WRITE_THROUGH stands in.
bool flush_folder(const native_folder&) { return true; }

// flush_folder does nothing here: a renamed file's flush stands in.
bool folder_flush_suffices(const native_folder&) { return false; }

bool copy_metadata(const native_file& from, native_file& to) {
  return take_on_metadata(from.handle, to.handle);
}

rename_result rename_open_file(native_file& file, const native_folder& folder, std::string_view,
                               std::string_view to) {
  if (rename_onto_open_file(file.handle, path_in(folder, to))) return rename_result::done;
  switch (GetLastError()) {
    // What Windows before 1809 (no such information class), Wine, FAT and shares answer.
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return rename_result::needs_no_target;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return rename_result::refused;
    default:
      return rename_result::failed;
  }
}

// MOVEFILE_COPY_ALLOWED is left out on purpose: it would turn the move into a copy that a crash
// can cut short.
rename_result rename_onto_closed_file(const native_folder& folder, std::string_view from,
                                      std::string_view to) {
  if (MoveFileExW(path_in(folder, from).c_str(), path_in(folder, to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return rename_result::done;
  }
  DWORD error = GetLastError();
  bool refused = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  return refused ? rename_result::refused : rename_result::failed;
}

// The process heap reserves nothing per thread.
void keep_threads_small() {}

// The process heap gives back what it can by itself.
void give_back_freed_memory() {}

namespace {

bool reads_of_volume(HANDLE volume, std::uint64_t& reads) {
  DISK_PERFORMANCE counters;
  DWORD size = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_PERFORMANCE, nullptr, 0, &counters, sizeof counters,
                       &size, nullptr)) {
    return false;
  }
  reads = counters.ReadCount;
  return true;
}

// The volume that the working directory lies on, opened to query it only; none for a share, or
// where it answers no query (Wine), which it is not asked again.
HANDLE open_working_volume() {
  wchar_t mount_point[MAX_PATH + 1], name[MAX_PATH + 1];
  if (!GetVolumePathNameW(L".", mount_point, MAX_PATH + 1) ||
      !GetVolumeNameForVolumeMountPointW(mount_point, name, MAX_PATH + 1)) {
    return INVALID_HANDLE_VALUE;
  }
  std::wstring device = name;
  if (device.ends_with(L'\\')) device.pop_back();  // the volume itself, not its root folder
  HANDLE volume = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  std::uint64_t reads;
  if (volume != INVALID_HANDLE_VALUE && !reads_of_volume(volume, reads)) {
    CloseHandle(volume);
    return INVALID_HANDLE_VALUE;
  }
  return volume;
}

}  // namespace

// Windows counts a process's reads, cached ones among them, never a thread's reads from the disk;
// the volume counts its reads from the disk, every process's (IOCTL_DISK_PERFORMANCE, which any
// handle may ask).
std::optional<std::uint64_t> disk_reads_so_far() {
  static const HANDLE volume = open_working_volume();
  std::uint64_t reads;
  if (volume == INVALID_HANDLE_VALUE || !reads_of_volume(volume, reads)) return std::nullopt;
  return reads;
}

// Windows has no table lock of this kind to spare the threads.
void use_descriptors_of_this_thread_alone() {}

void install_interruption_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

// Windows has no read that a probe can start and leave to the system, short of overlapped
// handles of its own: more threads keep the reads in flight there instead.
bool start_reading_found_files(std::span<found_file>, std::size_t) { return false; }

bool read_found_file(found_file& entry, unsigned char* bytes, std::size_t size) {
  // The size came with the search's entry. The name converts back to the very wide name
  // found, so this opens that file and no look-alike.
  HANDLE file = CreateFileW(long_path(entry.name).c_str(), GENERIC_READ, share_all, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::size_t got = 0;
  DWORD chunk = 0;
  while (got < size &&
         ReadFile(file, bytes + got, static_cast<DWORD>(size - got), &chunk, nullptr) &&
         chunk > 0) {
    got += chunk;
  }
  CloseHandle(file);
  return got == size;
}

// A console that Explorer made has this program alone attached; a command prompt's has two. A
// file or pipe in place of either standard handle means no one is reading the window.
bool console_closes_with_the_program() {
  DWORD processes[2];
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle: not on a file or pipe.
  bool input_is_console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  bool output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  return GetConsoleProcessList(processes, 2) == 1 && input_is_console && output_is_console;
}

bool find_files(std::string_view suffix, const std::function<void(found_file&&)>& found) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = working_directory() + L"*" + wide_name(suffix);
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return true;
  do {
    found_file entry;
    entry.name_is_exact = oem_name(data.cFileName, entry.name);
    // The pattern also matches generated 8.3 short names, so "*.acm" finds "x.acmx" too; only
    // the long name decides.
    if (!ends_with_ignoring_case(entry.name, suffix)) continue;
    entry.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.size_low = data.nFileSizeLow;
    found(std::move(entry));
  } while (FindNextFileW(search, &data));
  // FindNextFileW fails at the end too; only another error is a failed read.
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return complete;
}

// The sounds are what Windows' own search for the pattern finds, which matches generated short
// names too and folds case as Windows does; a listing of every entry would have to match as it
// does. Two searches.
bool list_names_and_find_files(const native_folder& here, std::string_view part,
                               std::vector<std::string>& names, std::string_view suffix,
                               const std::function<void(found_file&&)>& found) {
  list_names(here, part, names);
  return find_files(suffix, found);
}
