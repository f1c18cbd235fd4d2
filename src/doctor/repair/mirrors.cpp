// Package mirrors for hosts in mainland China: detecting a pip index or APT
// sources that already use one, and switching the APT sources over.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/env.h"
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

// Plain substring match, so a mirror domain counts wherever it appears in the text, including
// inside a longer host name or a path.
bool namesPipMirror(std::string_view text) {
  for (auto domain : kChinaPipMirrorDomains) {
    if (core::contains(text, domain)) return true;
  }
  return false;
}

// Runs the given pip query and searches its output for a mirror domain. A probe that fails, times
// out or finds no index configured answers false, so callers cannot tell "no mirror" from "could
// not ask".
bool pipIndexIsChinaMirror(const RepairEnv& env, const std::string& program,
                           std::vector<std::string> args) {
  const auto ctx = core::Context::withTimeout(env.ctx, kProbeTimeout);
  auto out = core::run(ctx, commandFor(program, std::move(args)));
  return out.ok() && namesPipMirror(core::trim(out.out));
}

// An empty root means the real file system. rel must be relative: joining an absolute path with /
// would discard the root.
fs::path underRoot(const RepairEnv& env, std::string_view rel) {
  return fs::path(env.root.empty() ? "/" : env.root) / rel;
}

// The cast matters because isalnum is undefined for negative values, which bytes above 0x7f become
// where char is signed.
bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// Accepts a listed host or a subdomain of one, ignoring case. Were "example.org" listed,
// "a.example.org" would match because the character before the suffix is a dot, while
// "notexample.org" would not; the size check also refuses a bare ".example.org".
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

// Going through -m pip asks the pip that belongs to this interpreter, which may differ from the
// one on the PATH.
bool isPipUsingChinaHostMirror(const RepairEnv& env, const std::string& python) {
  return pipIndexIsChinaMirror(env, python, {"-m", "pip", "config", "get", "global.index-url"});
}

std::vector<std::string> aptSourceFiles(const RepairEnv& env) {
  std::vector<std::string> files;
  std::error_code ec;
  const fs::path list = underRoot(env, kAPTSourceList);
  if (fs::is_regular_file(list, ec)) files.push_back(list.string());
  std::vector<std::string> more;
  // A missing folder sets ec and yields no entries; an error while stepping ends the loop but
  // keeps the files found so far.
  for (fs::directory_iterator it(underRoot(env, kAPTSourceFolder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeErr;
    if (!it->is_regular_file(typeErr) || name.starts_with(".")) continue;
    if (name.ends_with(".list") || name.ends_with(".sources")) more.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the order repeatable, after the main list.
  std::sort(more.begin(), more.end());
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

bool isAptUsingChinaMirror(const RepairEnv& env) {
  for (const auto& file : aptSourceFiles(env)) {
    auto text = core::readFileLimited(file, kMaxSourceFile);
    // An unreadable file is skipped here, whereas changeLinuxSourcesToChina stops on one.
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
  // As root in a container there is often no sudo; the prefix rule of the
  // other system commands applies.
  const bool sudo = !core::lookPath("sudo").empty();
  // With sudo, cp {a, b} becomes sudo {cp, a, b}; otherwise the command stays as given.
  auto privileged = [sudo](std::string program, std::vector<std::string> args) {
    if (sudo) {
      args.insert(args.begin(), program);
      program = "sudo";
    }
    return std::pair{program, args};
  };
  bool changed = false;
  for (const auto& file : aptSourceFiles(env)) {
    auto text = core::readFileLimited(file, kMaxSourceFile);
    if (!text) return core::fail(core::wrap(text.error(), "read {}", file));
    const std::string updated = replaceOfficialAPTHosts(*text);
    // Skipping unchanged files also keeps a .bak from an earlier run from being overwritten.
    if (updated == *text) continue;
    // The backup must succeed before tee, which truncates the file as it opens it.
    auto [cp, cpArgs] = privileged("cp", {file, file + ".bak"});
    if (auto st = runShown(env, w, cp, cpArgs); !st) {
      return core::fail(core::wrap(
          st.error(), "failed to backup source list {} (sudo privilege might be required)", file));
    }
    // tee opens the file inside the privileged child, so this process needs no write access
    // itself; the new text travels over stdin.
    auto [tee, teeArgs] = privileged("tee", {file});
    w << "   $ " << shellLine(tee, teeArgs) << "\n";
    core::Command write = commandFor(tee, teeArgs);
    write.stdinData = updated;
    write.onStdout = [](std::string_view) {};  // tee echoes its input
    write.onStderr = [&w](std::string_view chunk) { w << chunk; };
    if (auto out = core::run(env.ctx, write); !out.ok()) {
      return core::fail(core::wrap(
          out.status.error(),
          "failed to write updated source list {} (sudo privilege might be required)", file));
    }
    w << fmt::format("   [✓] Updated {} to Tsinghua mirror!\n", file);
    changed = true;
  }
  // Counts as success, and apt-get update is not run.
  if (!changed) {
    w << "   [!] No package source names an official Ubuntu or Debian archive host; nothing was "
         "changed.\n";
    return {};
  }
  w << "   [→] Running apt-get update to refresh mirrors...\n";
  if (auto st = runPrivileged(env, w, "apt-get", {"update"}); !st) {
    return core::fail(core::wrap(st.error(), "apt-get update failed"));
  }
  return {};
}

}  // namespace korvanta::doctor
