// Helpers the command-line self-tests share: printf-style report text, the
// output folder's check before a run, and writing an output file whole.
// Blocking file access on the calling thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velmo_desktop::cli_files {

// printf into a string (at most 1023 bytes).
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

// Empty when `dir` is a folder the user may write, or can be made in the
// nearest folder that exists; else "DIR: reason". Learnt before a run
// rather than after it.
std::string check_folder(const std::filesystem::path& dir);

// Empty on success, else "PATH: reason". An existing file is replaced only
// once the new one is complete, and only if the user may write it.
std::string write_file(const std::filesystem::path& path, const void* data, std::size_t bytes);

}  // namespace velmo_desktop::cli_files
