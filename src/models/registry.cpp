/*
 * Loads the registry and answers lookups on it. The default load takes models.yaml, or writes it
 * from the built-in copy when it does not exist; both texts pass through LoadRegistry, which
 * decodes, validates and then corrects sizes, and gives up at the first bad entry. Lookups return
 * copies of enabled entries only, and the fuzzy ones compare normalizeModelName keys.
 */
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "appdirs/appdirs.h"
#include "core/files.h"
#include "core/strings.h"
#include "models/model.h"
#include "models/registry_internal.h"

namespace korvanta::models {

// Gives the whole text when there is no slash and an empty view when the slash comes last. The
// result points into s, which must outlive it.
std::string_view lastPathPart(std::string_view s) {
  auto pos = s.rfind('/');
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}

namespace {

// A registry the refresh writes holds at most a few thousand models of a few
// hundred bytes each; a user's own may be larger, but not by this much. A
// link to /dev/zero or a FIFO in its place is refused, not read.
constexpr size_t kMaxRegistryBytes = 8u << 20;

}  // namespace

core::Result<std::string> registryPath(const settings::Settings& s) {
  return appdirs::File(s, "models.yaml");
}

namespace {

core::Status ensureAppDir(const settings::Settings& s) {
  auto d = appdirs::Ensure(s);
  if (!d) return core::fail(d.error());
  return {};
}

// Raises sizes the name tells better than the entry does; known large models
// always take the name's figure.
void correctSize(Model& m) {
  // Any of the three may carry the size; the spaces keep them apart, so a number at the start of
  // one is still seen as a separate word.
  std::string text = m.ID + " " + m.Name + " " + m.HFRepo;
  auto guess = GuessModelSpecs(text);
  // An entry "x-32b" with params_b 0 becomes 32, and a "deepseek-v3" entry with 700 is lowered to
  // 671. A context length already set is kept in either case.
  if (guess.paramsB > m.ParamsB || isKnownLargeModel(text)) {
    if (guess.paramsB > 0) m.ParamsB = guess.paramsB;
    if (m.ContextLen == 0 && guess.contextLength > 0) m.ContextLen = guess.contextLength;
  }
}

core::Result<Registry> loadEmbedded() {
  auto reg = LoadRegistry(embeddedRegistry());
  if (!reg) return core::fail(core::wrap(reg.error(), "load embedded model registry"));
  return reg;
}

}  // namespace

std::vector<Model> Registry::Enabled() const {
  std::vector<Model> out;
  for (const auto& m : Models) {
    if (m.Enabled) out.push_back(m);
  }
  return out;
}

std::optional<Model> Registry::FindEnabled(std::string_view id) const {
  for (const auto& m : Models) {
    if (m.ID == id && m.Enabled) return m;
  }
  return std::nullopt;
}

std::optional<Model> Registry::ResolveModel(std::string_view name) const {
  std::string n = core::trim(name);
  if (n.empty()) return std::nullopt;
  // Exact ids get a pass of their own, so an earlier entry that merely normalizes to the same key
  // cannot win over the one named exactly.
  for (const auto& m : Models) {
    if (m.Enabled && m.ID == n) return m;
  }
  std::string q = normalizeModelName(n);
  // Text made only of punctuation has an empty key, which would otherwise equal the key of a field
  // made only of punctuation.
  if (q.empty()) return std::nullopt;
  auto matches = [&](std::string_view field) {
    return !field.empty() && normalizeModelName(field) == q;
  };
  for (const auto& m : Models) {
    if (!m.Enabled) continue;
    // File order decides between entries, whichever field matches. "qwen3 8b" becomes "qwen38b"
    // and finds the id "Qwen/Qwen3-8B" through its last part, as the full id gives "qwenqwen38b".
    if (matches(m.ID) || matches(m.HFRepo) || matches(m.ModelScopeID) || matches(m.Name) ||
        matches(lastPathPart(m.ID))) {
      return m;
    }
  }
  return std::nullopt;
}

void Registry::MarkVornexSupport(const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::string> byKey;
  for (const auto& name : names) {
    std::string key = normalizeModelName(name);
    // When two names share a key the later one is kept, in its original spelling, since that is
    // what VornexModelName reports.
    if (!key.empty()) byKey[key] = name;
  }
  for (auto& m : Models) {
    m.VornexAvailable = false;
    m.VornexModelName.clear();
    // Tried in this order, and the first field with a known key decides the name stored.
    for (std::string_view field : {std::string_view(m.Name), lastPathPart(m.HFRepo),
                                   lastPathPart(m.ModelScopeID), std::string_view(m.ID)}) {
      std::string key = normalizeModelName(field);
      if (key.empty()) continue;
      if (auto it = byKey.find(key); it != byKey.end()) {
        m.VornexAvailable = true;
        m.VornexModelName = it->second;
        break;
      }
    }
  }
}

core::Result<Registry> LoadRegistry(std::string_view yaml) {
  auto decoded = decodeRegistry(yaml);
  if (!decoded) return decoded;
  Registry reg = std::move(*decoded);
  std::unordered_set<std::string> seen;
  for (auto& m : reg.Models) {
    if (m.ID.empty()) return core::fail(core::Error("model id is required"));
    if (m.HFRepo.empty() && m.ModelScopeID.empty()) {
      return core::fail(
          core::errorf("model {} requires hf_repo or modelscope_id", core::quote(m.ID)));
    }
    // Ids are compared exactly here, so two that differ only in case both pass.
    if (!seen.insert(m.ID).second) {
      return core::fail(core::errorf("duplicate model id {}", core::quote(m.ID)));
    }
    correctSize(m);
  }
  return reg;
}

core::Result<Registry> LoadDefaultRegistry(const settings::Settings& s) {
  auto path = registryPath(s);
  if (!path) return core::fail(path.error());
  std::error_code ec;
  bool exists = std::filesystem::exists(*path, ec);
  // With ec set, the file's state is unknown, not missing. Such a case goes on to the read, which
  // reports the failure, and the user's file is not replaced by the built-in copy.
  if (!exists && !ec) {
    auto embedded = loadEmbedded();
    if (!embedded) return embedded;
    if (auto made = ensureAppDir(s); !made) return core::fail(made.error());
    // What is written are the decoded entries, so the new file already holds the corrected sizes.
    if (auto written = writeRegistryAtomic(*path, embedded->Models); !written) {
      return core::fail(written.error());
    }
    return embedded;
  }
  auto text = core::readRegularFile(*path, kMaxRegistryBytes);
  if (!text) {
    // The reading names the path itself; keep its reason as the cause.
    const core::Error& e = text.error();
    std::string reason = e.message();
    // Keeps the text after the last ": ", for example "permission denied" from "open models.yaml:
    // permission denied", so the path is not named twice.
    if (auto pos = reason.rfind(": "); pos != std::string::npos) reason = reason.substr(pos + 2);
    return core::fail(
        core::wrap(core::Error(reason).withCause(e), "open model registry {}", *path));
  }
  auto reg = LoadRegistry(*text);
  if (!reg) return reg;
  auto embedded = loadEmbedded();
  if (!embedded) return embedded;
  std::unordered_map<std::string, std::string> embeddedScope;
  for (const auto& m : embedded->Models) embeddedScope.emplace(m.ID, m.ModelScopeID);
  for (auto& m : reg->Models) {
    // For ids the built-in copy also has, its ModelScope id replaces the user's, even when it is
    // empty. This changes the loaded registry only; the file stays as it is.
    if (auto it = embeddedScope.find(m.ID); it != embeddedScope.end()) m.ModelScopeID = it->second;
  }
  return reg;
}

}  // namespace korvanta::models
