// A test fixture that runs each test in a fresh, empty working directory, plus small helpers
// for the files the tests lay out there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/scan_services.h"
#include "sound_list/list_protocol.h"

class scratch_directory_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path scratch;

 private:
  std::filesystem::path original;
};

/// One attempt to take the list `name` as a run does, with sndlist.bak as its backup's name,
/// and a read of what it opened.
list_lock take(open_list& list, std::string_view name);

/// The 8 bytes that open an ACM sound file holding `sample_count` samples.
std::string acm_header(std::uint32_t sample_count);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

/// The sorted names of the working directory's entries.
std::string directory_listing();

/// Joins `lines`, ending each with CR LF, the list file's line end.
std::string crlf_lines(std::initializer_list<std::string_view> lines);

/// The entries that the platform's directory search yields for `suffix`, in its order; fails the
/// test where the directory cannot be read to its end.
std::vector<found_file> found_files(std::string_view suffix);

/// What the platform's directory search yields for `suffix`: each name, with "directory" or
/// its size as "N bytes".
std::map<std::string, std::string> find_all(std::string_view suffix);

/// Lays out `sounds` sound files among other entries: names the list cannot hold, files that
/// are not sounds, directories named like sounds and, where the file system tells case apart,
/// names that differ only in case.
void lay_out_mixed_directory(int sounds);
