// The models.yaml format. Reading goes through yaml-cpp; writing is done by hand
// because the file's layout (key order, indentation, number and string forms) is
// part of what users see and diff, and yaml-cpp's emitter does not pin it.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/files.h"
#include "core/strings.h"
#include "models/model.h"
#include "models/registry_internal.h"

namespace korvanta::models {
namespace {

bool isReservedWord(std::string_view s) {
  static constexpr std::string_view words[] = {"true", "false", "yes", "no", "on",
                                               "off",  "null",  "y",   "n",  "~"};
  for (auto w : words) {
    if (core::equalFold(s, w)) return true;
  }
  return false;
}

// Code points that YAML readers treat as line breaks (U+0085, U+2028, U+2029)
// or refuse to read unescaped (C1 controls, the byte-order mark, U+FFFE and
// U+FFFF). Returns the code point of the multi-byte UTF-8 sequence at s[i]
// when it is one of them, and its length in bytes.
std::optional<std::pair<char32_t, size_t>> specialCodePoint(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b(0) == 0xC2 && i + 1 < s.size() && b(1) >= 0x80 && b(1) <= 0x9F) {
    return std::pair<char32_t, size_t>{b(1), 2};
  }
  if (b(0) == 0xE2 && i + 2 < s.size() && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) {
    return std::pair<char32_t, size_t>{0x2000u + b(2) - 0x80u, 3};
  }
  if (b(0) == 0xEF && i + 2 < s.size()) {
    if (b(1) == 0xBB && b(2) == 0xBF) return std::pair<char32_t, size_t>{0xFEFF, 3};
    if (b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) {
      return std::pair<char32_t, size_t>{0xFFC0u + (b(2) & 0x3Fu), 3};
    }
  }
  return std::nullopt;
}

// Whether a YAML reader could take s for something other than this string
// (number, boolean, null, date) or could not read it back as a plain scalar.
bool needsQuotes(std::string_view s) {
  if (s.empty() || isReservedWord(s)) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return true;
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7F || specialCodePoint(s, i)) return true;
  }
  if (core::parseDouble(s)) return true;
  // YAML 1.1 readers take every case form of these as numbers (.Inf, .NAN).
  for (std::string_view special : {".inf", ".nan", "-.inf", "+.inf"}) {
    if (core::equalFold(s, special)) return true;
  }
  // Numbers with separators, octal/hex forms, dates and times all start like a
  // number and hold nothing but digits and punctuation.
  char first = s.front() == '+' || s.front() == '.' ? (s.size() > 1 ? s[1] : 'x') : s.front();
  if (first >= '0' && first <= '9') {
    bool numberish = true;
    for (char c : s) {
      if (!((c >= '0' && c <= '9') ||
            std::string_view("_:.-+ TtZzxXoOeEabcdefABCDEF").find(c) != std::string_view::npos)) {
        numberish = false;
        break;
      }
    }
    if (numberish) return true;
  }
  return false;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    auto u = static_cast<unsigned char>(c);
    if (auto special = specialCodePoint(s, i)) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(special->first));
      i += special->second - 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\x{:02X}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string scalar(std::string_view s) { return needsQuotes(s) ? doubleQuoted(s) : std::string(s); }

std::string number(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return core::formatNumber(v);
}

std::string str(const YAML::Node& n) {
  if (!n || n.IsNull()) return "";
  return n.as<std::string>();
}

Model decodeModel(const YAML::Node& node) {
  Model m;
  if (!node || node.IsNull()) return m;
  if (!node.IsMap()) {
    throw YAML::RepresentationException(node.Mark(), "a registry entry must be a mapping");
  }
  for (const auto& kv : node) {
    auto key = kv.first.as<std::string>();
    const YAML::Node& v = kv.second;
    if (key == "id") {
      m.ID = str(v);
    } else if (key == "name") {
      m.Name = str(v);
    } else if (key == "publisher") {
      m.Publisher = str(v);
    } else if (key == "family") {
      m.Family = str(v);
    } else if (key == "architecture") {
      m.Architecture = str(v);
    } else if (key == "hf_repo") {
      m.HFRepo = str(v);
    } else if (key == "modelscope_id") {
      m.ModelScopeID = str(v);
    } else if (key == "openrouter_id") {
      m.OpenRouterID = str(v);
    } else if (key == "params_b") {
      m.ParamsB = v.IsNull() ? 0 : v.as<double>();
    } else if (key == "context_length") {
      m.ContextLen = v.IsNull() ? 0 : v.as<int>();
    } else if (key == "official") {
      m.Official = v.IsNull() ? false : v.as<bool>();
    } else if (key == "enabled") {
      m.Enabled = v.IsNull() ? false : v.as<bool>();
    }
  }
  return m;
}

// What the registry file must not hold, checked before yaml-cpp reads it.
// yaml-cpp 0.7 loops forever on a "," outside a flow collection where a value
// starts, even on "," alone, and on one that ends a tag or follows a quoted
// value; so such a "," is refused, as is anything but space, ":" or a flow
// indicator right after a quoted value (which would leave this reading out of
// step with yaml-cpp's). Tags ("!name") and anchors ("&name", which can make
// a cyclic document) are refused too: the registry never needs them. Nor
// control characters (yaml-cpp loops on a NUL before a "," as well). Comments
// and the insides of quoted values are skipped; "" when the text is fine.
std::string_view refusedYAML(std::string_view text) {
  constexpr std::string_view kTokenStart = " \t[{,:-?\n";
  char quote = 0;
  bool escaped = false;  // the character after a backslash in double quotes
  bool quoteJustClosed = false;
  char prev = '\n';
  int flow = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool afterQuoted = std::exchange(quoteJustClosed, false);
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      return "the registry has a control character";
    }
    if (afterQuoted && std::string_view(" \t\r\n:").find(c) == std::string_view::npos &&
        !(flow > 0 && std::string_view(",]}").find(c) != std::string_view::npos)) {
      return "the registry has text right after a quoted value";
    }
    if (quote == '"') {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quote = 0;
        quoteJustClosed = true;
      }
    } else if (quote == '\'') {
      if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' stands for one quote
      } else if (c == '\'') {
        quote = 0;
        quoteJustClosed = true;
      }
    } else if ((c == '"' || c == '\'') && kTokenStart.find(prev) != std::string_view::npos) {
      quote = c;
    } else if (c == '#' && (prev == ' ' || prev == '\t' || prev == '\n')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      ++flow;
    } else if ((c == ']' || c == '}') && flow > 0) {
      --flow;
    } else if (c == ',' && flow == 0 && kTokenStart.find(prev) != std::string_view::npos) {
      return "the registry has a value that starts with \",\"";
    } else if (c == '&' && kTokenStart.find(prev) != std::string_view::npos &&
               i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\t' &&
               text[i + 1] != '\n' && text[i + 1] != '\r') {
      return "the registry must not use YAML anchors or aliases";
    } else if (c == '!' && kTokenStart.find(prev) != std::string_view::npos) {
      return "the registry must not use YAML tags";
    }
    prev = c;
  }
  return "";
}

}  // namespace

core::Result<Registry> decodeRegistry(std::string_view text, std::chrono::milliseconds limit) {
  if (auto why = refusedYAML(text); !why.empty()) return core::fail(core::Error(std::string(why)));
  return parseWithin(text, limit);
}

core::Result<Registry> parseRegistryYAML(std::string_view text) {
  try {
    auto docs = YAML::LoadAll(std::string(text));
    if (docs.empty()) return core::fail(core::Error("EOF"));
    const YAML::Node& doc = docs.front();
    Registry reg;
    if (doc.IsNull()) return reg;
    if (!doc.IsMap()) {
      throw YAML::RepresentationException(doc.Mark(), "the registry must be a mapping");
    }
    YAML::Node list = doc["models"];
    if (!list || list.IsNull()) return reg;
    if (!list.IsSequence()) {
      throw YAML::RepresentationException(list.Mark(), "models must be a list");
    }
    reg.Models.reserve(list.size());
    for (const auto& item : list) reg.Models.push_back(decodeModel(item));
    return reg;
  } catch (const YAML::Exception& e) {
    return core::fail(core::errorf("yaml: {}", e.what()));
  }
}

std::string encodeRegistry(const std::vector<Model>& models) {
  if (models.empty()) return "models: []\n";
  std::string out = "models:\n";
  for (const auto& m : models) {
    out += "  - id: " + scalar(m.ID) + "\n";
    out += "    name: " + scalar(m.Name) + "\n";
    out += "    publisher: " + scalar(m.Publisher) + "\n";
    out += "    family: " + scalar(m.Family) + "\n";
    if (!m.Architecture.empty()) out += "    architecture: " + scalar(m.Architecture) + "\n";
    out += "    hf_repo: " + scalar(m.HFRepo) + "\n";
    out += "    modelscope_id: " + scalar(m.ModelScopeID) + "\n";
    out += "    openrouter_id: " + scalar(m.OpenRouterID) + "\n";
    out += "    params_b: " + number(m.ParamsB) + "\n";
    out += fmt::format("    context_length: {}\n", m.ContextLen);
    out += fmt::format("    official: {}\n", m.Official);
    out += fmt::format("    enabled: {}\n", m.Enabled);
  }
  return out;
}

core::Status writeRegistryAtomic(const std::string& path, const std::vector<Model>& models) {
  std::filesystem::path p(path);
  auto dir = p.parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = core::makeDirs(dir, 0700); !s) {
    return core::fail(core::wrap(s.error(), "create model registry directory"));
  }
  std::string text = encodeRegistry(models);
  if (auto s = core::writeFileAtomic(p, text, 0600); !s) {
    // Name the step that failed the way the registry's callers report it.
    const std::string& msg = s.error().message();
    std::string_view step = "replace model registry";
    if (msg.starts_with("create temp file")) {
      step = "create temporary model registry";
    } else if (msg.starts_with("chmod")) {
      step = "secure temporary model registry";
    } else if (msg.starts_with("write")) {
      step = "encode model registry";
    } else if (msg.starts_with("sync")) {
      step = "sync model registry";
    } else if (msg.starts_with("close")) {
      step = "close model registry";
    }
    return core::fail(core::wrap(s.error(), "{}", step));
  }
  return {};
}

}  // namespace korvanta::models
