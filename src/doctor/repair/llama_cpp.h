// llama.cpp on Linux from its official releases: the prebuilt archive for the
// machine's architecture, or (with a GPU) the source archive built with CUDA.
// A release is unpacked into a temporary ".install-" folder beside its final
// place, checked, then moved into ~/.venv-model-tools/llama.cpp/<tag>[-cuda];
// the link ~/.venv-model-tools/bin/llama-server, where the engine lookup finds
// the server, is replaced last. Archives come from outside: no entry may land or
// point outside the folder it is unpacked into, a listed digest must be one we
// can check and must match, and unpacking is bounded in bytes and entries.
// Nothing else below ~/.venv-model-tools (the hub tools' environment, a server
// the user put in bin) is touched.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "doctor/repair/repair_env.h"

namespace korvanta::doctor {

// The path of the latest release below the releases API address.
inline constexpr std::string_view kLlamaCppLatestReleasePath =
    "/repos/ggml-org/llama.cpp/releases/latest";

// The one client all requests of an installation share.
struct ReleaseClient {
  core::Context ctx = core::Context::background();
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
  ArchiveLimits limits;
};

core::Status installLlamaCppLinux(const RepairEnv& env, std::ostream& w, std::string_view arch,
                                  bool cuda);

// Downloads a gzip-compressed tar archive and unpacks it into targetDir, within
// client.limits. With a digest ("sha256:<hex>"), the archive's SHA-256, computed
// while it downloads, must match before anything is unpacked; a digest of any
// other form is refused before the download starts.
core::Status downloadAndExtractTarGz(const ReleaseClient& client, const std::string& url,
                                     const std::string& targetDir,
                                     const std::optional<std::string>& digest = std::nullopt);

// Configures and builds llama-server with CUDA inside the extracted source tree.
core::Status buildLlamaCppCUDA(const RepairEnv& env, std::ostream& w, const std::string& sourceDir);

// cmake and a C++ compiler, installed when missing; returns cmake's path.
core::Result<std::string> ensureLlamaCppBuildTools(const RepairEnv& env, std::ostream& w);

// The server lists a CUDA device.
core::Status verifyLlamaCppCUDA(const RepairEnv& env, const std::string& llamaServer);

// The first entry (in lexical walk order) that is not a directory and is named
// exactly name; "" when none. Unreadable entries are skipped.
std::string findFileNamed(const std::string& root, std::string_view name);

}  // namespace korvanta::doctor
