// Keeps the machine's identity out of reports. A result may carry local paths,
// the user's name or home folder, the host name or interface names in any of
// its texts (a model given as a directory, an engine version string, a reason);
// every text copied into a report passes through here first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace korvanta::report {

inline constexpr std::string_view kRedactedPath = "[local-path]";
inline constexpr std::string_view kRedactedName = "[redacted]";

struct PrivateIdentity {
  std::string HomeDir;
  std::string UserName;
  std::string HostName;
  std::vector<std::string> InterfaceNames;
  // Local model locations (any form, relative ones included).
  std::vector<std::string> LocalPaths;
};

class Scrubber {
 public:
  explicit Scrubber(const PrivateIdentity& id);

  // Absolute and dot-relative paths become "[local-path]", so do the known
  // local paths and the home folder wherever they stand; the user, host and
  // interface names become "[redacted]" where they stand as whole words (any
  // case). Text without any of them is returned unchanged.
  std::string clean(std::string_view text) const;
  // Every text of the result, in place.
  void clean(result::BenchmarkResult& r) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> words_;  // lower case
};

// The local model locations a result names: its model id or repository when
// they are paths, and the download command's target folder.
std::vector<std::string> localModelPaths(const result::BenchmarkResult& r,
                                         std::string_view sourceClass);

}  // namespace korvanta::report
