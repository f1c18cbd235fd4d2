#include "report/privacy.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/args.h"
#include "core/strings.h"
#include "report/internal.h"

namespace korvanta::report {
namespace {

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Characters after which a path may begin, and at which one ends.
bool pathLead(char c) {
  return space(c) || std::string_view("=\"'(<[{,;").find(c) != std::string_view::npos;
}
bool pathEnd(char c) {
  return space(c) || std::string_view("\"'<>,;)]}").find(c) != std::string_view::npos;
}

bool pathNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("._~-$@+").find(c) != std::string_view::npos;
}

// Whether a path starts at s[i]: "/x", "~/", "~x", "./", "../", ".\", "..\",
// "\\", "C:\" or "C:/".
bool pathStart(std::string_view s, size_t i) {
  if (i > 0 && !pathLead(s[i - 1])) return false;
  auto rest = s.substr(i);
  auto at = [&](size_t k) { return k < rest.size() ? rest[k] : '\0'; };
  if (at(0) == '/') return pathNameChar(at(1));
  if (at(0) == '~')
    return at(1) == '/' || at(1) == '\\' || std::isalpha(static_cast<unsigned char>(at(1)));
  if (rest.starts_with("./") || rest.starts_with(".\\") || rest.starts_with("../") ||
      rest.starts_with("..\\") || rest.starts_with("\\\\")) {
    return true;
  }
  return std::isalpha(static_cast<unsigned char>(at(0))) && at(1) == ':' &&
         (at(2) == '\\' || at(2) == '/');
}

std::string replacePaths(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!pathStart(s, i)) {
      out += s[i++];
      continue;
    }
    size_t end = i;
    while (end < s.size() && !pathEnd(s[end])) ++end;
    out += kRedactedPath;
    i = end;
  }
  return out;
}

std::string replaceAllCase(std::string_view s, std::string_view needle, std::string_view with) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (i + needle.size() <= s.size() && s.substr(i, needle.size()) == needle) {
      out += with;
      i += needle.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string replaceWords(std::string_view s, std::string_view word, std::string_view with) {
  std::string out;
  const std::string lower = core::toLower(s);
  const std::string lowerWord = core::toLower(word);
  size_t i = 0;
  while (i < s.size()) {
    bool match = i + word.size() <= s.size() &&
                 std::string_view(lower).substr(i, word.size()) == lowerWord &&
                 (i == 0 || !wordChar(s[i - 1])) &&
                 (i + word.size() == s.size() || !wordChar(s[i + word.size()]));
    if (match) {
      out += with;
      i += word.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

void addUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

bool hasSeparator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

bool looksAbsolute(std::string_view s) {
  s = core::trimView(s);
  return !s.empty() && pathStart(s, 0);
}

}  // namespace

Scrubber::Scrubber(const PrivateIdentity& id) {
  // The home folder and known model locations, wherever they stand. A home of
  // "/" (service accounts) would match every repository name, so it is left to
  // the path rule.
  auto home = core::trimRight(core::trim(id.HomeDir), "/\\");
  if (home.size() > 1) addUnique(paths_, home);
  for (const auto& p : id.LocalPaths) {
    auto t = core::trimRight(core::trim(p), "/\\");
    if (t.size() > 1) addUnique(paths_, t);
  }
  // Names as words. A single character identifies nobody and would cut words
  // like "a" out of model names.
  auto addWord = [&](std::string_view w) {
    auto t = core::toLower(core::trim(w));
    if (t.size() > 1) addUnique(words_, t);
  };
  addWord(id.UserName);
  addWord(detail::lastPathElement(home));
  addWord(id.HostName);
  addWord(core::trim(id.HostName).substr(0, core::trim(id.HostName).find('.')));
  for (const auto& n : id.InterfaceNames) addWord(n);
  auto longestFirst = [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  };
  std::stable_sort(paths_.begin(), paths_.end(), longestFirst);
  std::stable_sort(words_.begin(), words_.end(), longestFirst);
}

std::string Scrubber::clean(std::string_view text) const {
  std::string s =
      text.find_first_of("/\\~") == std::string_view::npos ? std::string(text) : replacePaths(text);
  for (const auto& p : paths_) {
    if (s.find(p) != std::string::npos) s = replaceAllCase(s, p, kRedactedPath);
  }
  std::string lower = core::toLower(s);
  for (const auto& w : words_) {
    if (lower.find(w) == std::string::npos) continue;
    s = replaceWords(s, w, kRedactedName);
    lower = core::toLower(s);
  }
  return s;
}

void Scrubber::clean(result::BenchmarkResult& r) const {
  auto fix = [&](std::string& s) {
    if (!s.empty()) s = clean(s);
  };
  auto fixAll = [&](std::vector<std::string>& list) {
    for (auto& s : list) fix(s);
  };
  auto fixBenchmark = [&](result::Benchmark& b) {
    fix(b.Scenario);
    fix(b.WorkloadProfile);
    fix(b.WorkloadCorpusVersion);
    fix(b.WorkloadCorpusSHA256);
    fix(b.WorkloadGeneratorVersion);
    fix(b.PromptTraceSHA256);
    fix(b.InferenceProtocol);
  };
  fix(r.MeasurementProvenance);
  auto& h = r.Host;
  for (auto& g : h.GPUs) {
    fix(g.Model);
    fix(g.DriverVersion);
  }
  for (auto* s : {&h.GPUModelSummary, &h.GPUModel, &h.CPUModel, &h.MemoryType, &h.MemorySpeedMTps,
                  &h.CUDAVersion, &h.DriverVersion, &h.OS, &h.Kernel, &h.Architecture}) {
    fix(*s);
  }
  for (auto& n : h.Network) {
    for (auto* s : {&n.InterfaceName, &n.Vendor, &n.Model, &n.Driver, &n.State}) fix(*s);
  }
  auto& m = r.Model;
  for (auto* s : {&m.ID, &m.HFRepo, &m.Publisher, &m.Architecture, &m.Quantization, &m.Precision,
                  &m.DType, &m.KVCacheDType, &m.Revision, &m.ContentManifestVersion,
                  &m.ContentSHA256, &m.ContentManifest, &m.ContentManifestPath}) {
    fix(*s);
  }
  auto& e = r.Engine;
  for (auto* s : {&e.Name, &e.Version, &e.ModelSource, &e.DType, &e.KVCacheDType, &e.BinarySHA256,
                  &e.BinaryCoverage}) {
    fix(*s);
  }
  fixAll(e.InstallCommand);
  fixAll(e.ModelPullCommand);
  fixAll(e.StartCommand);
  fixBenchmark(r.Benchmark);
  for (auto& t : r.BenchmarkResults) {
    fix(t.Profile);
    fix(t.Phase);
    fixAll(t.StartCommand);
    fixBenchmark(t.Benchmark);
    fix(t.Error);
  }
  fix(r.Reason);
}

std::vector<std::string> localModelPaths(const result::BenchmarkResult& r,
                                         std::string_view sourceClass) {
  std::vector<std::string> out;
  const bool local = sourceClass == "LOCAL";
  for (const auto* s : {&r.Model.ID, &r.Model.HFRepo}) {
    if ((local && hasSeparator(*s)) || looksAbsolute(*s)) addUnique(out, core::trim(*s));
  }
  for (const auto* flag : {"--local-dir", "--local_dir"}) {
    // A bare folder name reveals nothing and may well be the model's name.
    if (auto v = core::flagValue(r.Engine.ModelPullCommand, flag); v && hasSeparator(*v)) {
      addUnique(out, core::trim(*v));
    }
  }
  if (hasSeparator(r.Model.ContentManifestPath)) {
    addUnique(out, core::trim(r.Model.ContentManifestPath));
  }
  return out;
}

}  // namespace korvanta::report
