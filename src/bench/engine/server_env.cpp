/*
 * Edits an environment as a plain list of NAME=value strings and turns the finished list into a
 * process command. serverEnvironment adds defaults for absent names and puts directories in front
 * of PATH and LD_LIBRARY_PATH; since a default yields to an entry already present, an earlier
 * default wins over a later one for the same name. commandWithEnv then compares the result with
 * this process's own environment and passes on the differences. The process environment is read
 * here, not modified.
 */
#include "bench/engine/server_env.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>

#include "core/env.h"
#include "core/files.h"
#include "core/strings.h"

extern char** environ;

namespace korvanta::bench {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

// Compares whole elements, so "/opt/a" is not found in "/opt/ab:/usr/bin". The separator is one
// char without a terminating null, hence the string_view with an explicit length of 1.
bool listContains(std::string_view list, std::string_view dir) {
  for (const auto& part : core::split(list, std::string_view(&kListSeparator, 1))) {
    if (part == dir) return true;
  }
  return false;
}

}  // namespace

EnvList processEnvironment() {
  EnvList env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// The length check keeps the index of '=' in range, and the test for '=' stops PATH from matching
// PATHEXT=x. A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> envValue(const EnvList& env, std::string_view name) {
  for (const auto& kv : env) {
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
        kv[name.size()] == '=') {
      return kv.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Overwrites the first match, which is also the entry envValue reads.
void envReplace(EnvList& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& kv : env) {
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
        kv[name.size()] == '=') {
      kv = entry;
      return;
    }
  }
  env.push_back(std::move(entry));
}

// An entry with an empty value counts as present and blocks the default.
void envDefault(EnvList& env, std::string_view name, std::string_view value) {
  if (!envValue(env, name)) env.push_back(std::string(name) + "=" + std::string(value));
}

// "/usr/bin" with dir "/venv/bin" becomes "/venv/bin:/usr/bin". A dir already in the list keeps
// its place, even when it is not first.
void prependPath(EnvList& env, const std::string& dir) {
  std::string old = envValue(env, "PATH").value_or(core::getEnv("PATH"));
  if (listContains(old, dir)) return;
  envReplace(env, "PATH", dir + kListSeparator + old);
}

// line must hold at least the program name, since front() is taken unchecked.
core::Command commandWithEnv(const std::vector<std::string>& line, const EnvList& env) {
  core::Command cmd;
  cmd.program = line.front();
  cmd.args.assign(line.begin() + 1, line.end());
  EnvList base = processEnvironment();
  for (const auto& kv : env) {
    // Whole entries are compared, so a variable with the same name but another value is passed as
    // an override.
    if (std::find(base.begin(), base.end(), kv) != base.end()) continue;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    cmd.envOverrides.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& kv : base) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // Names this process has but env lacks are unset explicitly, so an entry taken out of the list
    // does not reach the child by inheritance.
    if (!envValue(env, name)) cmd.envUnset.push_back(name);
  }
  return cmd;
}

EnvList PreferVenvNCCLLibrary(EnvList env, const std::string& executable) {
  const fs::path root = fs::path(executable).parent_path().parent_path();
  std::vector<std::string> found;
  for (const char* lib : {"lib", "lib64"}) {
    std::error_code ec;
    std::vector<fs::path> pythons;
    for (fs::directory_iterator it(root / lib, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("python")) pythons.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the resulting library path the same on each
    // start.
    std::sort(pythons.begin(), pythons.end());
    for (const auto& py : pythons) {
      const fs::path nccl = py / "site-packages" / "nvidia" / "nccl" / "lib";
      if (core::isDirectory(nccl.string())) found.push_back(nccl.string());
    }
  }
  if (found.empty()) return env;
  std::string value = core::join(found, std::string_view(&kListSeparator, 1));
  // An earlier value stays behind the found directories; an empty one is skipped so that no
  // trailing separator is left.
  if (auto old = envValue(env, "LD_LIBRARY_PATH"); old && !old->empty()) {
    value += kListSeparator + *old;
  }
  envReplace(env, "LD_LIBRARY_PATH", value);
  return env;
}

EnvList serverEnvironment(EnvList env, const ServerEnvFacts& f, std::ostream& notes) {
  const bool vllm = f.kind == domain::EngineKind::VLLM;
  const bool pythonEngine = domain::isPythonEngine(f.kind);
  envDefault(env, "VLLM_HOST_IP", "127.0.0.1");
  env = PreferVenvNCCLLibrary(std::move(env), f.executable);
  envDefault(env, "PYTORCH_CUDA_ALLOC_CONF", "expandable_segments:True");
  if (pythonEngine && f.hasInterpreter && f.flashInfer) {
    auto fixed = f.flashInfer(env);
    env = std::move(fixed.env);
    if (!fixed.detail.empty()) {
      notes << fmt::format(
          "[SYSTEM] Detected {}; setting FLASHINFER_DISABLE_VERSION_CHECK=1 for this managed {} "
          "process.\n",
          fixed.detail, domain::engineName(f.kind));
      notes.flush();
    }
  }
  const std::string binDir = fs::path(f.executable).parent_path().string();
  if (!binDir.empty() && binDir != ".") prependPath(env, binDir);

  const auto isDir = f.isDir ? f.isDir : [](const std::string& p) { return core::isDirectory(p); };
  const bool hasGPUs = f.gpuCount && *f.gpuCount > 0;
  if (f.cudaHome) {
    envDefault(env, "CUDA_HOME", *f.cudaHome);
    envDefault(env, "CUDA_PATH", *f.cudaHome);
    const std::string bin = (fs::path(*f.cudaHome) / "bin").string();
    // Comes after the engine's own directory was prepended, so new entries end up as
    // "/opt/cuda/bin:/venv/bin:/usr/bin".
    if (isDir(bin)) prependPath(env, bin);
  } else if (hasGPUs) {
    envDefault(env, "VLLM_ATTENTION_BACKEND", "FLASH_ATTN");
    envDefault(env, "FLASHINFER_DISABLE", "1");
    envDefault(env, "VLLM_USE_DEEP_GEMM", "0");
    envDefault(env, "DEEP_GEMM_DISABLE", "1");
    if (f.fallbackCUDADir) {
      envDefault(env, "CUDA_HOME", *f.fallbackCUDADir);
      envDefault(env, "CUDA_PATH", *f.fallbackCUDADir);
    }
  }
  if (vllm) {
    envDefault(env, "VLLM_ALLOW_LONG_MAX_MODEL_LEN", "1");
    // A failed scan leaves gpuCount unset and adds neither the GPU nor the CPU settings, so it is
    // not mistaken for a host without GPUs.
    if (f.gpuCount) {
      if (*f.gpuCount > 0) {
        // Needed when a CUDA home was found, as the branch above was then skipped; otherwise the
        // names it shares with that branch are already set.
        envDefault(env, "VLLM_ATTENTION_BACKEND", "FLASH_ATTN");
        envDefault(env, "FLASHINFER_DISABLE", "1");
        envDefault(env, "VLLM_USE_FLASHINFER_SAMPLER", "0");
        envDefault(env, "VLLM_USE_DEEP_GEMM", "0");
        envDefault(env, "DEEP_GEMM_DISABLE", "1");
      } else {
        envDefault(env, "VLLM_TARGET_DEVICE", "cpu");
        envDefault(env, "VLLM_DEVICE_TYPE", "cpu");
        envDefault(env, "CUDA_VISIBLE_DEVICES", "");
        envDefault(env, "VLLM_SHM_BROADCAST_TIMEOUT_MS", "240000");
      }
    }
  }
  return env;
}

}  // namespace korvanta::bench
