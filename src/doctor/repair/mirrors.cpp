// Package mirrors for hosts in mainland China: detecting a pip index or APT
// sources that already use one, and switching the APT sources over.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "doctor/python_env.h"
#include "doctor/repair/repair.h"
#include "doctor/repair/steps.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;
using namespace repair;

namespace {

// Source lists are a few kilobytes; anything near this is not one.
constexpr size_t kMaxSourceFile = 4u << 20;

// The probes ask pip a question; a hanging one must not stall the repair.
constexpr auto kProbeTimeout = std::chrono::seconds(60);

bool namesPipMirror(std::string_view text) {
  for (auto domain : kChinaPipMirrorDomains) {
    if (core::contains(text, domain)) return true;
  }
  return false;
}

bool pipIndexIsChinaMirror(const RepairEnv& env, const std::string& program,
                           std::vector<std::string> args) {
  const auto ctx = core::Context::withTimeout(env.ctx, kProbeTimeout);
  auto out = core::run(ctx, commandFor(program, std::move(args)));
  return out.ok() && namesPipMirror(core::trim(out.out));
}

fs::path underRoot(const RepairEnv& env, std::string_view rel) {
  return fs::path(env.root.empty() ? "/" : env.root) / rel;
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

bool isOfficialHost(std::string_view token) {
  const std::string host = core::toLower(token);
  for (auto official : kOfficialAPTHosts) {
    if (host == official) return true;
    if (host.size() > official.size() + 1 && host.ends_with(official) &&
        host[host.size() - official.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isPipUsingChinaMirror(const RepairEnv& env, const std::string& pip) {
  return pipIndexIsChinaMirror(env, pip, {"config", "get", "global.index-url"});
}

bool isPipUsingChinaHostMirror(const RepairEnv& env, const std::string& python) {
  return pipIndexIsChinaMirror(env, python, {"-m", "pip", "config", "get", "global.index-url"});
}

bool isAptUsingChinaMirror(const RepairEnv& env) {
  for (auto rel : kAPTSourceFiles) {
    auto text = core::readFileLimited(underRoot(env, rel), kMaxSourceFile);
    if (!text) continue;
    for (auto domain : kChinaAPTMirrorDomains) {
      if (core::contains(*text, domain)) return true;
    }
  }
  return false;
}

std::string replaceOfficialAPTHosts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isHostChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && isHostChar(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    if (isOfficialHost(token)) {
      out += kChinaAPTMirrorHost;
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

core::Status changeLinuxSourcesToChina(const RepairEnv& env, std::ostream& w) {
  w << "   [→] Backing up and updating Linux package sources to Tsinghua mirror...\n";
  for (auto rel : kAPTSourceFiles) {
    const std::string file = underRoot(env, rel).string();
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    auto text = core::readFileLimited(file, kMaxSourceFile);
    if (!text) return core::fail(core::wrap(text.error(), "read {}", file));
    const std::string updated = replaceOfficialAPTHosts(*text);
    if (updated == *text) continue;
    if (auto st = runShown(env, w, "sudo", {"cp", file, file + ".bak"}); !st) {
      return core::fail(core::wrap(
          st.error(), "failed to backup source list {} (sudo privilege might be required)", file));
    }
    w << "   $ " << shellLine("sudo", {"tee", file}) << "\n";
    core::Command tee = commandFor("sudo", {"tee", file});
    tee.stdinData = updated;
    tee.onStdout = [](std::string_view) {};  // tee echoes its input
    tee.onStderr = [&w](std::string_view chunk) { w << chunk; };
    if (auto out = core::run(env.ctx, tee); !out.ok()) {
      return core::fail(core::wrap(
          out.status.error(),
          "failed to write updated source list {} (sudo privilege might be required)", file));
    }
    w << fmt::format("   [✓] Updated {} to Tsinghua mirror!\n", file);
  }
  w << "   [→] Running apt-get update to refresh mirrors...\n";
  if (auto st = runShown(env, w, "sudo", {"apt-get", "update"}); !st) {
    return core::fail(core::wrap(st.error(), "apt-get update failed"));
  }
  return {};
}

}  // namespace korvanta::doctor
