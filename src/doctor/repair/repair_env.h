// What the repairs reach outside themselves. Repairs run the host's package
// managers as root, so everything that decides what they do (where home is,
// whether anyone can answer a prompt, whether mirrors apply, where the system's
// package sources live, which releases API to ask, what the machine already has)
// is a value here that tests point at fakes; nothing is read from globals.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "settings/settings.h"

namespace korvanta::doctor {

// What one downloaded archive may unpack to. A few megabytes of gzip can expand
// to gigabytes; a release unpacks to a few times its download.
struct ArchiveLimits {
  std::uint64_t ratio = 8;               // unpacked bytes per downloaded byte
  std::uint64_t maxBytes = 16ull << 30;  // whatever the download's size
  std::uint64_t maxEntries = 100000;
};

// Variables given to a command, each set over what the program inherited.
using ChildVariables = std::vector<std::pair<std::string, std::string>>;

struct RepairEnv {
  // Binds every command and request of the repair.
  core::Context ctx = core::Context::background();
  // The user's home folder; "" when it cannot be determined.
  std::string home;
  // Answers to prompts; null reads nothing (an empty answer).
  std::istream* in = nullptr;
  // Prompts appear only when this says standard output is a terminal.
  std::function<bool()> isTerminal;
  // Whether mirrors for mainland China are considered; absent means no.
  std::function<bool()> isChinaMainland;
  // System files (the APT sources) are read and rewritten below this folder.
  std::string root = "/";
  // Base address of the code-hosting releases API that lists llama.cpp releases.
  std::string githubAPI{settings::buildDefaults().githubAPIURL};
  // Where the SGLang sources for macOS are cloned from.
  std::string sglangRepository{settings::buildDefaults().sglangRepository};
  // Processor architecture in the release naming ("amd64", "arm64", "s390x").
  std::string arch;
  // Bounds on unpacking a downloaded release.
  ArchiveLimits archiveLimits;
  // Logical CPUs, for the parallelism of source builds.
  int cpuCount = 1;
  // The installed CUDA toolkit folder, nullopt when none is found.
  std::function<std::optional<std::string>()> detectCUDAHome;
  // Whether Python.h is installed for the interpreter, and where.
  std::function<std::pair<bool, std::string>(const std::string& python)> pythonDevHeaders;
  // What every later command of the repair is given (CUDA_HOME and PATH once a
  // CUDA toolkit is configured), shared by the copies of this record. The
  // program's own environment is never changed: the dashboard runs other work
  // on other threads that read it.
  std::shared_ptr<ChildVariables> childEnv = std::make_shared<ChildVariables>();
};

// The machine this program runs on: $HOME, the region decision and the
// releases API and SGLang repository of the settings, "/" as root, this build's
// architecture and CPU count, and the real toolkit and header probes; in and
// isTerminal are the command's answers and its terminal test.
RepairEnv defaultRepairEnv(const settings::Settings& s, std::istream* in,
                           std::function<bool()> isTerminal);

// This build's processor architecture in the release naming (Go's GOARCH words).
std::string runtimeArch();

}  // namespace korvanta::doctor
