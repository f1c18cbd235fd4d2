// SHA-256 of files and file sets. Model trees run to hundreds of gigabytes, so
// files are read in large sequential chunks and separate files are hashed on
// separate threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::bench {

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;
};

// Lower-case hex SHA-256 of a byte string.
std::string sha256Hex(std::string_view data);

// Streams one file (symbolic links followed) through SHA-256. Errors name the
// file ("open PATH: ...", "read PATH: ..."); a cancelled context ends the read
// with the context's error.
core::Result<FileDigest> hashFile(const std::string& path,
                                  const core::Context& ctx = core::Context::background());

// The file's SHA-256 in lower-case hex.
core::Result<std::string> fileSHA256(const std::string& path);

// Hashes every file, up to maxThreads at once (0: one per core). The digests
// come back in the order of paths; the first failing path (in that order)
// gives the error. sizeHints, when given, lets big files start first so that
// the threads finish together.
core::Result<std::vector<FileDigest>> hashFiles(const std::vector<std::string>& paths,
                                                const core::Context& ctx,
                                                const std::vector<std::uint64_t>& sizeHints = {},
                                                unsigned maxThreads = 0);

}  // namespace korvanta::bench
