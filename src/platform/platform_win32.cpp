#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/suffix_match.h"

namespace {

std::string directory_of(const std::string& path) {
  std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? "." : path.substr(0, separator + 1);
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_temporary(const std::string& temporary, std::string_view bytes) {
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(file, bytes) && FlushFileBuffers(file);
  return CloseHandle(file) && ok;
}

void store_entry(const WIN32_FIND_DATAA& data, found_file& entry) {
  entry.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.size_low = data.nFileSizeLow;
  entry.name = data.cFileName;
}

}  // namespace

struct file_search {
  HANDLE handle;
  std::string suffix;
};

void use_oem_file_names() { SetFileApisToOEM(); }

void upper_case_ascii(std::string& name) {
  // _strupr stops at a NUL byte, and a name read from a list may hold one.
  for (std::size_t at = 0; at < name.size(); at += std::strlen(name.data() + at) + 1) {
    _strupr(name.data() + at);
  }
}

bool read_file_start(const std::string& path, unsigned char* bytes, std::size_t size) {
  // CreateFileA honours SetFileApisToOEM as FindFirstFileA does; the C runtime's fopen need
  // not (Wine's converts through the ANSI code page), and would miss what the search found.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

bool copy_file_replacing(const std::string& from, const std::string& to) {
  return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

bool may_write_file(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool replace_file_content(const std::string& path, std::string_view bytes) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  // GetTempFileNameA creates the file under a fresh "snd*.tmp" name, never a sound file's.
  char temporary[MAX_PATH];
  if (GetTempFileNameA(directory_of(path).c_str(), "snd", 0, temporary) == 0) return false;
  // MOVEFILE_COPY_ALLOWED is left out on purpose: it would turn the move into a copy that a
  // crash can cut short.
  if (write_temporary(temporary, bytes) &&
      MoveFileExA(temporary, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileA(temporary);
  return false;
}

namespace {

// The search pattern also matches generated 8.3 short names, so "*.acm" finds "x.acmx" too;
// only the long name decides.
bool find_matching_entry(file_search& search, WIN32_FIND_DATAA& data, found_file& entry) {
  do {
    if (ends_with_ignoring_case(data.cFileName, search.suffix)) {
      store_entry(data, entry);
      return true;
    }
  } while (FindNextFileA(search.handle, &data));
  return false;
}

}  // namespace

file_search* find_first_file(std::string_view suffix, found_file& entry) {
  WIN32_FIND_DATAA data;
  std::string pattern = "*" + std::string(suffix);
  HANDLE handle = FindFirstFileA(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* search = new file_search{handle, std::string(suffix)};
  if (find_matching_entry(*search, data, entry)) return search;
  find_close(search);
  return nullptr;
}

bool find_next_file(file_search* search, found_file& entry) {
  WIN32_FIND_DATAA data;
  return FindNextFileA(search->handle, &data) && find_matching_entry(*search, data, entry);
}

void find_close(file_search* search) {
  FindClose(search->handle);
  delete search;
}
