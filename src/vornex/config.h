// The worker configuration file. Its format belongs to the worker network's
// client program, which reads it with `connect --config`.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace korvanta::vornex
