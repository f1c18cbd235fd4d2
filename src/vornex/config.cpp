/*
 * Reads, checks and writes the worker's JSON configuration. readConfig walks its candidate paths
 * and hands the first readable file to parseConfig, then to Validate; JSON goes the other way and
 * validates before it serialises. parseConfig reports only syntax and type errors, so a Config
 * taken straight from it still has to pass Validate. The JSON parser's exceptions are turned into
 * core::Error values there.
 */
#include "vornex/config.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/files.h"
#include "core/strings.h"
#include "vornex/detail.h"

namespace korvanta::vornex {
namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// True for an empty string too, so isAbsoluteURL accepts a URL without a port.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Asks the file system again, because readConfig's read error does not itself tell a missing file
// from an unreadable one. A permission failure answers false.
bool isNotExist(std::string_view path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

}  // namespace

bool isAbsoluteURL(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return false;
  }
  std::string_view rest = url.substr(colon + 1);
  // "host:port" parses as scheme "host" with opaque data and no host.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after ']':
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    // "[]" has size 2, so brackets with nothing between them are no host.
    if (host.size() <= 2) return false;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || !isDigits(port)) return false;
  return true;
}

core::Status Config::Validate() const {
  if (!isAbsoluteURL(ServerURL)) {
    return core::fail(core::errorf("server URL {} is invalid", core::quote(ServerURL)));
  }
  // Trimming serves only the test for blanks; the stored value keeps its spaces.
  if (core::trim(APIKey).empty()) return core::fail(core::Error("API key is required"));
  if (core::trim(WorkerName).empty()) return core::fail(core::Error("worker name is required"));
  if (core::trim(ModelName).empty()) return core::fail(core::Error("model name is required"));
  for (auto [what, value] : {std::pair{"worker name", &WorkerName}, {"model name", &ModelName}}) {
    if (value->size() > kMaxNameBytes) {
      return core::fail(core::errorf("{} is longer than {} bytes", what, kMaxNameBytes));
    }
  }
  // A document without model_port leaves the default 0, which is refused here.
  if (ModelPort < 1 || ModelPort > 65535) {
    return core::fail(core::Error("model port must be between 1 and 65535"));
  }
  return {};
}

core::Result<std::string> Config::JSON() const {
  if (auto st = Validate(); !st) return core::fail(st.error());
  nlohmann::ordered_json doc = {
      {"server_url", ServerURL}, {"api_key", APIKey},       {"worker_name", WorkerName},
      {"model_name", ModelName}, {"model_port", ModelPort},
  };
  // Invalid UTF-8 in a name becomes the replacement character; the default handler would throw out
  // of this function.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<Config> parseConfig(std::string_view document) {
  try {
    auto doc = nlohmann::json::parse(document);
    if (!doc.is_object()) return core::fail(core::Error("json: configuration is not an object"));
    Config c;
    auto str = [&](const char* key, std::string& out) {
      // An absent or null key keeps the field's default; a value of another type makes get throw,
      // which the catch below turns into an error.
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) out = it->get<std::string>();
    };
    str("server_url", c.ServerURL);
    str("api_key", c.APIKey);
    str("worker_name", c.WorkerName);
    str("model_name", c.ModelName);
    if (auto it = doc.find("model_port"); it != doc.end() && !it->is_null()) {
      if (!it->is_number_integer()) {
        return core::fail(core::Error("json: model_port is not an integer"));
      }
      long long port = it->get<long long>();
      // Out-of-range ports stay recognisably invalid instead of wrapping around.
      c.ModelPort = port < 0 || port > 1'000'000 ? -1 : static_cast<int>(port);
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
}

const core::Error& missingConfig() {
  static const core::Error e = core::Error::sentinel("no such file or directory");
  return e;
}

core::Result<Config> readConfig(std::string_view path, const std::vector<std::string>& olderPaths) {
  // Stands when path is blank and no older path can be read; it carries missingConfig, so callers
  // see "not installed".
  core::Error first = core::Error("no configuration path is known").withCause(missingConfig());
  std::vector<std::string> candidates = {std::string(path)};
  candidates.insert(candidates.end(), olderPaths.begin(), olderPaths.end());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& p = candidates[i];
    if (p.empty()) continue;
    auto data = core::readFileLimited(p, kMaxConfigBytes);
    if (!data) {
      // Only the failure at path itself is kept for the final message; failures at older paths are
      // dropped.
      if (i == 0) first = isNotExist(p) ? data.error().withCause(missingConfig()) : data.error();
      continue;
    }
    auto cfg = parseConfig(*data);
    // A file that was read but is broken ends the search, so an older configuration cannot
    // silently take its place.
    if (!cfg) return core::fail(core::wrap(cfg.error(), "decode Vorn config {}", p));
    if (auto st = cfg->Validate(); !st) {
      return core::fail(core::wrap(st.error(), "invalid Vorn config {}", p));
    }
    return *cfg;
  }
  return core::fail(detail::wrapAround(first, fmt::format("read Vorn config {}: ", path),
                                       "; run 'korvanta vorn install' first"));
}

}  // namespace korvanta::vornex
