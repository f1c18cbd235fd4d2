// The results-service key the dashboard keeps for this host.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/time.h"
#include "server/server.h"

namespace korvanta::server {

namespace {
// A key file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxKeyFile = 64u << 10;
}  // namespace

std::string readHostKey(const std::string& path) {
  if (path.empty()) return "";
  auto text = core::readFileLimited(path, kMaxKeyFile);
  if (!text) return "";
  try {
    auto doc = nlohmann::json::parse(*text);
    // A guest key the program asked for on its own shares the file (marked
    // "kind": "guest" by the uploads); it is not the user's key, and shown in
    // the form it would come back as one and never be replaced when refused.
    bool guest = doc.is_object() && doc.contains("kind") && doc["kind"] == "guest";
    if (doc.is_object() && !guest && doc.contains("key") && doc["key"].is_string()) {
      return doc["key"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

core::Status writeHostKey(const std::string& path, std::string_view key) {
  if (path.empty()) return core::fail(core::Error("key file location is not configured"));
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto ok = core::makeDirs(parent, 0700); !ok) {
      return core::fail(core::wrap(ok.error(), "create key directory"));
    }
  }
  nlohmann::ordered_json doc{{"key", std::string(key)},
                             {"createdAt", core::formatRFC3339(std::chrono::system_clock::now())}};
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto ok = core::writeFileAtomic(path, text, 0600); !ok) {
    return core::fail(core::wrap(ok.error(), "write key file"));
  }
  return {};
}

}  // namespace korvanta::server
