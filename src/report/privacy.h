// Keeps the machine's identity out of reports. A result may carry local paths,
// the user's name or home folder, the host name or interface names in the texts
// that tools and the machine wrote (an engine version string, a command line, a
// reason, the host's own fields); those pass through here before they are
// copied into a report. The program's own tags and the names of the model (its
// identifiers, repository, quantization) are published as they are: only a
// local path in them is taken out. A name that equals one of them, or is
// shorter than four characters, identifies nobody: a home folder called "tiny"
// must not turn the model "tiny-llama" into "[redacted]-llama".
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
  // What the report publishes as it is (publicNames): a name of the machine
  // equal to one of these, or to one of their words, is left alone.
  std::vector<std::string> PublicNames;
};

class Scrubber {
 public:
  explicit Scrubber(const PrivateIdentity& id);

  // Absolute and dot-relative paths become "[local-path]", so do the known
  // local paths and the home folder wherever they stand; the user, host and
  // interface names become "[redacted]" where they stand as whole words (any
  // case). Text without any of them is returned unchanged.
  std::string clean(std::string_view text) const;
  // Only the paths: for the model's names, which may be a local folder.
  std::string cleanPaths(std::string_view text) const;
  // In place: the texts that can carry the machine's identity in full, the
  // model's identifiers of their paths; tags are left as they are.
  void clean(result::BenchmarkResult& r) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> words_;  // lower case
};

// The program's own tags and the result's model identifiers, repository,
// quantization and workload names, as the report publishes them (a local
// path reduced to its last element).
std::vector<std::string> publicNames(const result::BenchmarkResult& r,
                                     const std::vector<std::string>& localPaths);

// The local model locations a result names: its model id or repository when
// they are paths, and the download command's target folder.
std::vector<std::string> localModelPaths(const result::BenchmarkResult& r,
                                         std::string_view sourceClass);

}  // namespace korvanta::report
