// Where the connector keeps its files on each platform, and where the
// program that writes and drives them lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::vornex {

struct ServicePaths {
  std::string ConfigFile;
  std::string VenvDir;
  std::string ConnectorService;
  std::string ModelService;
  std::string LogFile;

  bool operator==(const ServicePaths&) const = default;
};

// Paths for goos ("linux", "darwin", "windows") under the home directory home;
// other systems get empty paths and an error.
core::Result<ServicePaths> Paths(std::string_view goos, std::string_view home);

// Where earlier versions kept the worker configuration, in the order a reader
// falls back to them: three places under home (when it is known), then on
// Linux three system-wide files.
std::vector<std::string> LegacyConfigPaths(std::string_view goos, std::string_view home);

// This program's absolute path, which the connector's service runs and the
// dashboard runs for `vorn install`; "" where the system cannot tell.
std::string programPath();

}  // namespace korvanta::vornex
