// File-system helpers for files the program owns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanta::core {

// Replaces path atomically: temp file in the same folder (0600), write, fsync,
// close, rename; the temp file is removed on any failure.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0600);

// The whole file, or an error naming the system's reason ("open X: no such file...").
Result<std::string> readFile(const std::filesystem::path& path);

// Reads at most limit bytes; larger files fail with "file too large".
Result<std::string> readFileLimited(const std::filesystem::path& path, size_t limit);

// readFileLimited for what must be a plain file: a FIFO, a device (a link to
// /dev/zero, say) or a folder fails with "open PATH: not a regular file" at
// once, without being waited on or read.
Result<std::string> readRegularFile(const std::filesystem::path& path, size_t limit);

// mkdir -p with the given mode for every folder it creates.
Status makeDirs(const std::filesystem::path& path, unsigned mode = 0700);

// Whether something that is not a directory exists at path (symbolic links
// followed); any error reading it counts as absent.
bool isFile(const std::filesystem::path& path);
// Whether a directory exists at path (symbolic links followed).
bool isDirectory(const std::filesystem::path& path);

// The system's text for an errno value, lower-cased like Go's syscall errors
// ("no such file or directory").
std::string errnoText(int err);

// Lexically cleaned path (Go filepath.Clean): no doubled separators, no "."
// elements, ".." resolved where possible, no trailing separator.
std::string cleanPath(std::string_view path);

}  // namespace korvanta::core
