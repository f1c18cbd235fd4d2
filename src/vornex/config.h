// The worker configuration file. Its format belongs to the worker network's
// client program, which reads it with `connect --config`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::vornex {

struct Config {
  std::string ServerURL;
  std::string APIKey;
  std::string WorkerName;
  std::string ModelName;
  int ModelPort = 0;

  bool operator==(const Config&) const = default;

  // First failing rule, or success.
  core::Status Validate() const;
  // Validated document, two-blank indentation, keys in file order, no final newline.
  core::Result<std::string> JSON() const;
};

// Decodes a configuration document (unknown keys are ignored; nothing is validated).
core::Result<Config> parseConfig(std::string_view document);

// True for an absolute URL with a scheme and a host ("http://127.0.0.1:8080").
bool isAbsoluteURL(std::string_view url);

// Names (worker, model) and paths come partly from the network and end up in
// service definitions and argument lists: past these they are refused, long
// before systemd's or the kernel's own limits would turn them into a service
// that cannot start.
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxPathBytes = 4096;  // PATH_MAX on Linux

// The configuration is a few hundred bytes; a file far larger is not ours.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// In the cause chain of readConfig's error when the file at its path does not
// exist (core::is), so a reader can tell "not installed" from a broken file.
const core::Error& missingConfig();

// The configuration at path or, when that cannot be read, at the first
// readable of olderPaths (LegacyConfigPaths; blank entries are skipped),
// decoded and validated: the connector refuses an invalid file, so nobody
// reports one as installed. Errors: "read Vorn config PATH: CAUSE; run
// 'korvanta vorn install' first" (CAUSE from path), "decode Vorn config P:
// CAUSE", "invalid Vorn config P: CAUSE" (P the file read).
core::Result<Config> readConfig(std::string_view path, const std::vector<std::string>& olderPaths);

}  // namespace korvanta::vornex
