/*
 * Turns a JSON list of models into a checked Catalog and finds entries by a key that ignores case
 * and punctuation. LoadCatalog tries the remote document first and otherwise decodes the built-in
 * one; both pass through decodeCatalog, so neither skips a check. Decoding has two stages:
 * decodeStrict settles JSON shape, types and unknown keys, then decodeCatalog applies the rules on
 * content, namely version, repositories, unique names and permitted vLLM arguments. Find returns
 * the first match and relies on those unique keys.
 */
#include "vornex/catalog.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/json_bounds.h"
#include "core/strings.h"
#include "vornex/detail.h"

namespace korvanta::vornex {
namespace {

using nlohmann::json;

// 1 << 20 is 1,048,576 bytes (1 MiB). The timeout below reaches only the fallback client in
// LoadCatalog; a client passed by the caller keeps its own.
constexpr size_t kMaxCatalogBytes = 1 << 20;
constexpr auto kCatalogTimeout = std::chrono::seconds(5);

// Arguments a catalog entry may pass to vLLM, and whether each takes a value.
struct AllowedArg {
  std::string_view flag;
  bool takesValue;
};
// checkArgs refuses a whole catalog over one flag that is not listed here, so a flag has to be
// added here before an entry uses it. With takesValue false, a value after the flag would itself
// be looked up as a flag and refused.
constexpr AllowedArg kAllowedArgs[] = {
    {"--reasoning-parser", true},
    {"--tool-call-parser", true},
    {"--max-model-len", true},
    {"--swap-space", true},
    {"--max-num-seqs", true},
    {"--enable-auto-tool-choice", false},
    {"--enable-expert-parallel", false},
    {"--language-model-only", false},
};

// Exact match, so "--max-model-len=32768" is not found; a value has to be its own list item. The
// pointer refers to the static table and stays valid.
const AllowedArg* findAllowed(std::string_view arg) {
  for (const auto& a : kAllowedArgs) {
    if (a.flag == arg) return &a;
  }
  return nullptr;
}

// Goes through decodeCatalog like a remote document, so a broken edit here makes LoadCatalog
// return an error once the remote copy is skipped or unusable. Each entry needs keys of its own:
// "qwen3.8-27b" gives "qwen3827b", "qwen3.8-27b-fp8" gives "qwen3827bfp8".
constexpr std::string_view kBuiltinCatalog = R"({
  "version": 1,
  "models": [
    {
      "name": "qwen3.5-9b",
      "aliases": ["Qwen3.5-9B"],
      "huggingface": "Qwen/Qwen3.5-9B",
      "modelscope": "Qwen/Qwen3.5-9B",
      "vllm_args": ["--language-model-only", "--reasoning-parser", "qwen3", "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"]
    },
    {
      "name": "qwen3.5-35b",
      "aliases": ["Qwen3.5-35B-A3B"],
      "huggingface": "Qwen/Qwen3.5-35B-A3B",
      "modelscope": "Qwen/Qwen3.5-35B-A3B",
      "vllm_args": ["--language-model-only", "--reasoning-parser", "qwen3", "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"]
    },
    {
      "name": "qwen3.8-27b",
      "aliases": ["Qwen3.8-27B"],
      "huggingface": "Qwen/Qwen3.8-27B",
      "modelscope": "Qwen/Qwen3.8-27B",
      "vllm_args": ["--language-model-only", "--reasoning-parser", "qwen3", "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"]
    },
    {
      "name": "qwen3.8-27b-fp8",
      "aliases": ["Qwen3.8-27B-FP8"],
      "huggingface": "Qwen/Qwen3.8-27B-FP8",
      "modelscope": "Qwen/Qwen3.8-27B-FP8",
      "vllm_args": ["--language-model-only", "--reasoning-parser", "qwen3", "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"]
    },
    {
      "name": "qwen3-coder-30b-a3b",
      "aliases": ["Qwen3-Coder-30B-A3B-Instruct"],
      "huggingface": "Qwen/Qwen3-Coder-30B-A3B-Instruct",
      "modelscope": "Qwen/Qwen3-Coder-30B-A3B-Instruct",
      "vllm_args": ["--reasoning-parser", "qwen3", "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"]
    },
    {
      "name": "minimax-m2.5-awq",
      "aliases": ["MiniMax-M2.5-AWQ"],
      "huggingface": "QuantTrio/MiniMax-M2.5-AWQ",
      "modelscope": "QuantTrio/MiniMax-M2.5-AWQ",
      "vllm_args": ["--max-model-len", "32768", "--max-num-seqs", "32", "--swap-space", "16", "--enable-expert-parallel", "--reasoning-parser", "minimax_m2_append_think", "--enable-auto-tool-choice", "--tool-call-parser", "minimax_m2"]
    },
    {
      "name": "minimax-m2.7",
      "aliases": ["MiniMax-M2.7"],
      "huggingface": "MiniMaxAI/MiniMax-M2.7",
      "modelscope": "MiniMax/MiniMax-M2.7",
      "vllm_args": ["--max-model-len", "32768", "--reasoning-parser", "minimax_m2_append_think", "--enable-auto-tool-choice", "--tool-call-parser", "minimax_m2"]
    }
  ]
})";

// Strict field readers: a wrong type is a decode error, null leaves the zero value.
core::Status readString(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::fail(detail::jsonTypeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

// Appends to out, so callers pass an empty list. A null item becomes an empty string; as an alias
// it is refused later, because decodeCatalog rejects empty name keys.
core::Status readStrings(const json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return core::fail(detail::jsonTypeError(v, field, "[]string"));
  for (const auto& item : v) {
    std::string s;
    if (auto st = readString(item, field, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

core::Status checkObject(const json& v, std::string_view what) {
  if (!v.is_object()) return core::fail(detail::jsonTypeError(v, what, "object"));
  return {};
}

// A null entry yields an empty ModelConfig without an error here; decodeCatalog then refuses it
// for its blank name.
core::Status decodeEntry(const json& v, ModelConfig& out) {
  if (v.is_null()) return {};
  if (auto st = checkObject(v, "models"); !st) return st;
  for (const auto& [key, value] : v.items()) {
    core::Status st;
    if (key == "name") {
      st = readString(value, "models.name", out.Name);
    } else if (key == "aliases") {
      st = readStrings(value, "models.aliases", out.Aliases);
    } else if (key == "huggingface") {
      st = readString(value, "models.huggingface", out.HFRepo);
    } else if (key == "modelscope") {
      st = readString(value, "models.modelscope", out.ModelScopeID);
    } else if (key == "vllm_args") {
      st = readStrings(value, "models.vllm_args", out.VLLMArgs);
    } else {
      return core::fail(core::errorf("json: unknown field {}", core::quote(key)));
    }
    if (!st) return st;
  }
  return {};
}

core::Result<Catalog> decodeStrict(std::string_view document) {
  // Runs ahead of the parser, so a document that fails the depth check is refused before a tree is
  // built from it.
  if (auto st = core::checkJSONDepth(document); !st) return core::fail(st.error());
  json doc;
  try {
    doc = json::parse(document);
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  Catalog c;
  if (doc.is_null()) return c;
  if (auto st = checkObject(doc, "catalog"); !st) return core::fail(st.error());
  for (const auto& [key, value] : doc.items()) {
    if (key == "version") {
      if (value.is_null()) continue;
      if (!value.is_number_integer())
        return core::fail(detail::jsonTypeError(value, "version", "int"));
      // The parser stores non-negative integers as unsigned and negative ones as signed, so each
      // kind is range-checked in its own type. Example: 3000000000 exceeds the int limit
      // 2147483647 and fails here, while -1 takes the other branch, fits, and is refused later by
      // decodeCatalog.
      if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
          return core::fail(detail::jsonTypeError(value, "version", "int"));
        }
        c.Version = static_cast<int>(u);
      } else {
        auto i = value.get<long long>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
          return core::fail(detail::jsonTypeError(value, "version", "int"));
        }
        c.Version = static_cast<int>(i);
      }
    } else if (key == "models") {
      if (value.is_null()) continue;
      if (!value.is_array())
        return core::fail(detail::jsonTypeError(value, "models", "[]ModelConfig"));
      for (const auto& item : value) {
        ModelConfig m;
        if (auto st = decodeEntry(item, m); !st) return core::fail(st.error());
        c.Models.push_back(std::move(m));
      }
    } else {
      return core::fail(core::errorf("json: unknown field {}", core::quote(key)));
    }
  }
  return c;
}

// Walks the list flag by flag, consuming a value together with its flag. For "--max-model-len",
// "32768", "--enable-expert-parallel", i is 0, steps to 1 over the value, and the loop moves on to
// 2.
core::Status checkArgs(const ModelConfig& m) {
  const auto& args = m.VLLMArgs;
  for (size_t i = 0; i < args.size(); ++i) {
    const AllowedArg* a = findAllowed(args[i]);
    bool ok = a != nullptr;
    if (ok && a->takesValue) {
      // The value must exist and must not look like a flag: "--swap-space" followed directly by
      // "--max-num-seqs" fails. i advances only on success, so the error below names the flag and
      // not its neighbour.
      ok = i + 1 < args.size() && !args[i + 1].starts_with("--");
      if (ok) ++i;
    }
    if (!ok) {
      return core::fail(core::errorf("unsupported vLLM argument {} for {}", core::quote(args[i]),
                                     core::quote(m.Name)));
    }
  }
  return {};
}

}  // namespace

std::string nameKey(std::string_view name) {
  std::string out;
  for (char ch : name) {
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out.push_back(ch);
    }
  }
  return out;
}

bool isRepository(std::string_view repo) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  auto part = [&](std::string_view p) {
    if (p.empty() || !alnum(p[0])) return false;
    for (char c : p) {
      if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
  };
  // Splits at the first slash. A second one lands in the right-hand part, where it is not a
  // permitted character, so "org/a/b" fails.
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return part(repo.substr(0, slash)) && part(repo.substr(slash + 1));
}

core::Result<Catalog> decodeCatalog(std::string_view document) {
  auto decoded = decodeStrict(document);
  if (!decoded) return core::fail(core::wrap(decoded.error(), "decode Vornex model catalog"));
  Catalog& c = *decoded;
  // Missing or null keys, and a null document, end up here too, since they leave Version at 0 or
  // Models empty.
  if (c.Version <= 0 || c.Models.empty()) {
    return core::fail(core::Error("Vornex model catalog requires a version and models"));
  }
  std::set<std::string> seen;
  for (const auto& m : c.Models) {
    if (core::trim(m.Name).empty() || !isRepository(m.HFRepo) ||
        (!m.ModelScopeID.empty() && !isRepository(m.ModelScopeID))) {
      return core::fail(core::Error("Vornex model catalog entries require name and huggingface"));
    }
    std::vector<std::string> names{m.Name};
    names.insert(names.end(), m.Aliases.begin(), m.Aliases.end());
    // Keys of the current entry are kept apart from seen, because a name and its own alias may
    // share one: "qwen3.5-9b" and "Qwen3.5-9B" both give "qwen359b". Only a key taken by an
    // earlier entry counts as a duplicate.
    std::set<std::string> own;
    for (const auto& n : names) {
      std::string key = nameKey(n);
      if (key.empty() || seen.contains(key)) {
        return core::fail(core::errorf("duplicate or empty Vornex model name {}", core::quote(n)));
      }
      own.insert(std::move(key));
    }
    if (auto st = checkArgs(m); !st) return core::fail(st.error());
    seen.merge(own);
  }
  // c is a reference into decoded, so a plain return would copy the whole catalog.
  return std::move(c);
}

std::string_view builtinCatalogJSON() { return kBuiltinCatalog; }

// Returns a copy, which outlives the catalog. A name without ASCII letters or digits has an empty
// key and matches nothing in a catalog that passed decodeCatalog.
std::optional<ModelConfig> Catalog::Find(std::string_view name) const {
  std::string key = nameKey(name);
  for (const auto& m : Models) {
    if (nameKey(m.Name) == key) return m;
    for (const auto& a : m.Aliases) {
      if (nameKey(a) == key) return m;
    }
  }
  return std::nullopt;
}

core::Result<Catalog> LoadCatalog(const core::Context& ctx, std::string_view url,
                                  const HTTPClient* client) {
  std::string target = core::trim(url);
  if (!target.empty()) {
    // Declared before the choice below so that the reference c stays valid during the send.
    HTTPClient fallback;
    fallback.Timeout = kCatalogTimeout;
    const HTTPClient& c = client ? *client : fallback;
    core::http::Request req;
    req.method = "GET";
    req.url = target;
    req.headers = {{"User-Agent", "korvanta-vornex"}};
    // A document cut at the bound is not trusted: it is treated as unusable.
    req.maxBody = kMaxCatalogBytes;
    auto resp = c.send(ctx, req);
    // A transport error, another status or a failed check drops through to the built-in catalog.
    if (resp && resp->status >= 200 && resp->status <= 299) {
      if (auto remote = decodeCatalog(resp->body)) return remote;
    }
  }
  return decodeCatalog(kBuiltinCatalog);
}

}  // namespace korvanta::vornex
