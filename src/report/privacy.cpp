/*
 * Replaces local paths and machine names in the texts of a result. The Scrubber constructor boils
 * a PrivateIdentity down to two lists, known paths and lower-case words, and the const clean
 * methods apply them: first the general path rule, then the known paths, then the words.
 * localModelPaths and publicNames derive parts of that identity from the result itself, the first
 * feeding the second. Both have to read the result before it is cleaned, because afterwards a
 * model given as a folder is only a marker.
 */
#include "report/privacy.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "core/args.h"
#include "core/strings.h"
#include "report/internal.h"
#include "report/validate.h"

namespace korvanta::report {
namespace {

// Shorter names identify nobody.
constexpr size_t kMinIdentityLength = 4;

// The cast matters because isalnum is undefined for negative char values, which bytes above 127
// can be. An underscore belongs to a word, a hyphen does not.
bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Characters after which a path may begin, and at which one ends.
bool pathLead(char c) {
  return space(c) || std::string_view("=\"'(<[{,;").find(c) != std::string_view::npos;
}
bool pathEnd(char c) {
  // A colon does not end a path, so "C:\x" and "/a:/b" are each swallowed as one.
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
  // Reads past the end give a null character, which matches no path form, so the tests below can
  // look ahead freely.
  auto at = [&](size_t k) { return k < rest.size() ? rest[k] : '\0'; };
  // A name character must follow, so the slash in "tokens / s" stays.
  if (at(0) == '/') return pathNameChar(at(1));
  // "~5" is not a path, as in "about five"; "~bob" is.
  if (at(0) == '~')
    return at(1) == '/' || at(1) == '\\' || std::isalpha(static_cast<unsigned char>(at(1)));
  if (rest.starts_with("./") || rest.starts_with(".\\") || rest.starts_with("../") ||
      rest.starts_with("..\\") || rest.starts_with("\\\\")) {
    return true;
  }
  return std::isalpha(static_cast<unsigned char>(at(0))) && at(1) == ':' &&
         (at(2) == '\\' || at(2) == '/');
}

// Copies the text and puts one marker in place of each path: "--dir=/data/x, ok" becomes
// "--dir=[local-path], ok". No character that starts a path is also an end character, so each
// match moves forward by at least one.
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

// Matches in exact case, at any position. The needle must not be empty, or the loop would never
// advance; the constructor keeps only paths longer than one character.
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

// Searches a lower-case copy but copies from s, so the rest of the text keeps its case. This
// relies on toLower keeping the length, as positions in one are used in the other. For "alice",
// "Alice-pc" becomes "[redacted]-pc" and "alice_pc" stays.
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

// The runs of letters and digits, lower-cased.
std::vector<std::string> wordsOf(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      // A moved-from string has an unspecified value, so it is cleared before the next run.
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

// Also true for "./x" and "~/x", since it asks pathStart about the first character after trimming.
bool looksAbsolute(std::string_view s) {
  s = core::trimView(s);
  return !s.empty() && pathStart(s, 0);
}

}  // namespace

// The order matters: paths_ is filled first because cleanPaths reads it for the public names, and
// published must be complete before addWord tests against it.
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
  // Names as words, unless they identify nobody: short ones would cut "qwen"
  // or "a3b" out of texts, and one the report publishes anyway ("korvanta",
  // "model", a model's own name) would mangle the program's tags.
  // Their paths are the machine's, not names of the model.
  std::set<std::string> published;
  for (const auto& n : id.PublicNames) {
    const std::string name = cleanPaths(n);
    published.insert(core::toLower(core::trim(name)));
    // The single words count as public too: "org/Llama-3" also protects "org", "llama" and "3".
    for (auto& w : wordsOf(name)) published.insert(std::move(w));
  }
  auto addWord = [&](std::string_view w) {
    // Both sides of the lookup are lower case. "bob" is dropped as too short, "anna" is kept
    // unless published.
    auto t = core::toLower(core::trim(w));
    if (t.size() >= kMinIdentityLength && !published.contains(t)) addUnique(words_, t);
  };
  addWord(id.UserName);
  addWord(detail::lastPathElement(home));
  addWord(id.HostName);
  // The host name up to its first dot: "node7.lan" also gives "node7". Without a dot this is the
  // whole name again, which addUnique drops.
  addWord(core::trim(id.HostName).substr(0, core::trim(id.HostName).find('.')));
  for (const auto& n : id.InterfaceNames) addWord(n);
  auto longestFirst = [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  };
  // Longer entries go first, or "/data" would turn "/data/models" into "[local-path]/models" and
  // leave the tail behind.
  std::stable_sort(paths_.begin(), paths_.end(), longestFirst);
  std::stable_sort(words_.begin(), words_.end(), longestFirst);
}

std::string Scrubber::cleanPaths(std::string_view text) const {
  // Every form pathStart knows contains one of these three characters, so other texts skip the
  // scan. The known paths are still searched, since a relative one such as "models/tiny" is not
  // caught by the path rule.
  std::string s =
      text.find_first_of("/\\~") == std::string_view::npos ? std::string(text) : replacePaths(text);
  for (const auto& p : paths_) {
    if (s.find(p) != std::string::npos) s = replaceAllCase(s, p, kRedactedPath);
  }
  return s;
}

std::string Scrubber::clean(std::string_view text) const {
  // Paths go before words. The other way round, "/home/alice/x" would become "/home/[redacted]/x",
  // and the path rule would stop at the bracket and leave "/x" standing.
  std::string s = cleanPaths(text);
  std::string lower = core::toLower(s);
  for (const auto& w : words_) {
    if (lower.find(w) == std::string::npos) continue;
    s = replaceWords(s, w, kRedactedName);
    // The copy must follow s, so that the next word is looked up in the text as it now stands.
    lower = core::toLower(s);
  }
  return s;
}

// Changes only the fields listed here; a new field that can hold free text has to be added by
// hand.
void Scrubber::clean(result::BenchmarkResult& r) const {
  auto fix = [&](std::string& s) {
    if (!s.empty()) s = clean(s);
  };
  auto fixAll = [&](std::vector<std::string>& list) {
    for (auto& s : list) fix(s);
  };
  // Written by the machine and its tools.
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
  fix(r.Model.ContentManifest);
  fix(r.Model.ContentManifestPath);
  fix(r.Engine.Version);
  fixAll(r.Engine.InstallCommand);
  fixAll(r.Engine.ModelPullCommand);
  fixAll(r.Engine.StartCommand);
  for (auto& t : r.BenchmarkResults) {
    fixAll(t.StartCommand);
    fix(t.Error);
  }
  fix(r.Reason);
  // The model's names: a local folder given as the model is still a path.
  for (auto* s : {&r.Model.ID, &r.Model.HFRepo}) *s = cleanPaths(*s);
}

std::vector<std::string> publicNames(const result::BenchmarkResult& r,
                                     const std::vector<std::string>& localPaths) {
  std::vector<std::string> out = {"korvanta",
                                  std::string(result::kProvenanceLocal),
                                  std::string(result::kProvenanceRemote),
                                  std::string(result::kContentManifestVersion),
                                  std::string(result::kBinaryCoverageFullFile),
                                  std::string(kCorpusVersion),
                                  std::string(kGeneratorVersion),
                                  std::string(kModelContentCoverage),
                                  std::string(kModelRevisionCoverage)};
  // A path names the model by its last element only; the rest is the machine's.
  auto add = [&](const std::string& v) {
    // Trimmed as in localModelPaths, so that a relative folder such as "models/tiny" is found in
    // localPaths by exact comparison. Repeats are harmless, because the Scrubber collects the
    // names in a set.
    const std::string t = core::trim(v);
    if (t.empty()) return;
    const bool path =
        looksAbsolute(t) || std::find(localPaths.begin(), localPaths.end(), t) != localPaths.end();
    out.push_back(path ? detail::lastPathElement(t) : t);
  };
  const auto& m = r.Model;
  for (const auto* s : {&m.ID, &m.HFRepo, &m.Publisher, &m.Architecture, &m.Quantization,
                        &m.Precision, &m.DType, &m.KVCacheDType, &m.Revision}) {
    add(*s);
  }
  const auto& e = r.Engine;
  for (const auto* s : {&e.Name, &e.ModelSource, &e.DType, &e.KVCacheDType}) add(*s);
  if (auto v = core::flagValue(e.ModelPullCommand, "--model")) add(*v);
  auto addBenchmark = [&](const result::Benchmark& b) {
    for (const auto* s : {&b.Scenario, &b.WorkloadProfile, &b.WorkloadCorpusVersion,
                          &b.WorkloadGeneratorVersion, &b.InferenceProtocol}) {
      add(*s);
    }
  };
  addBenchmark(r.Benchmark);
  for (const auto& t : r.BenchmarkResults) {
    add(t.Profile);
    add(t.Phase);
    addBenchmark(t.Benchmark);
  }
  add(r.MeasurementProvenance);
  return out;
}

std::vector<std::string> localModelPaths(const result::BenchmarkResult& r,
                                         std::string_view sourceClass) {
  std::vector<std::string> out;
  const bool local = sourceClass == "LOCAL";
  for (const auto* s : {&r.Model.ID, &r.Model.HFRepo}) {
    // For a LOCAL model any separator makes a path, so "models/tiny" counts. For other sources the
    // same form is a repository name, and only what looksAbsolute accepts is taken.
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
