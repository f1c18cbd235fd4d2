// login and logout: the results-service key kept in the key file, so that
// reports are uploaded under the user's own account instead of a guest key.
// Neither reads KORVANTA_KEY_FILE: that names a cache for the bench command.
#include <fmt/core.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "cli/submit.h"
#include "cli/terminal.h"
#include "core/ansi.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/strings.h"
#include "report/client.h"

namespace korvanta::cli {

namespace {

using core::ansi::kGreen;
using core::ansi::kReset;

// What keys of the results service begin with, shown as an example.
constexpr std::string_view kAPIKeyPrefix = "kv_";

// --key-file, else the default key file; failures are printed.
std::optional<std::string> keyFileOrDefault(const Runner& r, const std::string& flag,
                                            std::ostream& err) {
  if (auto given = core::trim(flag); !given.empty()) return given;
  auto path = defaultKorvantaKeyFile(r.Settings);
  if (!path) {
    err << fmt::format("Error determining key file path: {}\n", path.error().message());
    return std::nullopt;
  }
  return *path;
}

// Asks at the terminal; nullopt (after printing why) when reading failed. The
// key typed on the program's own standard input is not echoed.
std::optional<std::string> promptForKey(const Runner& r, const core::Context& ctx,
                                        std::ostream& out, std::ostream& err) {
  out << "Enter your Korvanta Server API Key (e.g. " << kAPIKeyPrefix << "...): ";
  out.flush();
  std::optional<HiddenInput> hidden;
  if (!r.In) hidden.emplace(ctx);
  std::istream& in = r.In ? *r.In : std::cin;
  std::string line;
  if (!std::getline(in, line) && in.bad()) {
    err << "Error reading API key: input error\n";
    return std::nullopt;
  }
  return core::trim(line);
}

}  // namespace

int loginCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                 std::ostream& err) {
  core::FlagSet fs("login");
  fs.setOutput(err);
  auto* apiKey = fs.String("api-key", "", "Korvanta server API key");
  auto* keyFileFlag = fs.String("key-file", "", "custom key file path");
  if (!fs.parse(args)) return 2;

  std::string key = core::trim(*apiKey);
  const bool terminal = r.IsTerminal ? r.IsTerminal() : isTerminal();
  if (key.empty() && terminal) {
    auto typed = promptForKey(r, ctx, out, err);
    if (!typed) return 1;
    key = *typed;
  }
  if (key.empty()) {
    err << "API key cannot be empty. Pass --api-key <key> or enter it at the prompt.\n";
    return 1;
  }
  // A key uploads would refuse (a line break pasted with it, say) is refused
  // here, where the user can still fix it.
  if (auto valid = report::normalizeAPIKey(key); !valid) {
    err << fmt::format("Invalid API key: {}\n", valid.error().message());
    return 1;
  }
  auto keyFile = keyFileOrDefault(r, *keyFileFlag, err);
  if (!keyFile) return 1;
  if (readableByOthers(*keyFile)) {
    err << fmt::format("Warning: {} was readable by other users; it is rewritten for you alone\n",
                       *keyFile);
  }
  if (auto s = writeKorvantaKey(*keyFile, key, KeyKind::User); !s) {
    err << fmt::format("Error saving API key: {}\n", s.error().message());
    return 1;
  }
  out << fmt::format("{}[✓] Successfully logged in! Saved API key to {}{}\n", kGreen, *keyFile,
                     kReset);
  return 0;
}

int logoutCommand(const Runner& r, const Args& args, std::ostream& out, std::ostream& err) {
  core::FlagSet fs("logout");
  fs.setOutput(err);
  auto* keyFileFlag = fs.String("key-file", "", "custom key file path");
  if (!fs.parse(args)) return 2;

  auto keyFile = keyFileOrDefault(r, *keyFileFlag, err);
  if (!keyFile) return 1;
  std::error_code ec;
  std::filesystem::remove(*keyFile, ec);  // a missing file is not an error here
  if (ec) {
    err << fmt::format("Error removing API key file: remove {}: {}\n", *keyFile,
                       core::errnoText(ec.value()));
    return 1;
  }
  out << fmt::format("{}[✓] Successfully logged out. Removed cached API key at {}{}\n", kGreen,
                     *keyFile, kReset);
  return 0;
}

}  // namespace korvanta::cli
