/*
 * Narrows the registry to the models that fit this host and turns a menu answer into a list of
 * models. The automatic choice filters by resolveBenchQuantization, sorts by size and takes the
 * first; the menu offers that same choice as the answer to an empty line. Menu rows get their fit
 * from fitResultForQuantizationWithOptions, and the rows printed are handed in the same order to
 * the parser, so a typed number means the row shown with it.
 */
#include "cli/select.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "bench/files/quantization.h"
#include "cli/fit_rows.h"
#include "core/ansi.h"
#include "core/strings.h"
#include "fit/fit.h"

namespace korvanta::cli {

using core::ansi::kBoldCyan;
using core::ansi::kBoldGreen;
using core::ansi::kBoldYellow;
using core::ansi::kGreen;
using core::ansi::kRed;
using core::ansi::kReset;
using core::ansi::kYellow;

// When "auto" finds nothing that fits, the name comes back as "auto" with false, so check the flag
// before using the name as a real quantization.
std::pair<std::string, bool> resolveBenchQuantization(std::string_view quantization,
                                                      const models::Model& model,
                                                      const hardware::Host& host) {
  std::string resolved = bench::ResolveModelQuantization(quantization, model, host);
  // A name changed for this model is final, and this test comes before the "auto" search: if
  // "auto" itself was resolved to a concrete name, the list of automatic quantizations is not
  // tried.
  if (resolved != quantization) {
    return {resolved, fit::EstimateWithOptions(resolved, false, "", "", model, host).Fits};
  }
  if (quantization == "auto") {
    auto best =
        fit::BestQuantizationWithOptions(fit::kAutoQuantizations, false, "", "", model, host);
    if (!best) return {std::string(quantization), false};
    return {best->Quantization, true};
  }
  return {resolved, fit::EstimateWithOptions(resolved, false, "", "", model, host).Fits};
}

std::vector<models::Model> selectSuitableModels(const std::vector<models::Model>& all,
                                                std::string_view quantization,
                                                std::string_view source, int limit,
                                                const hardware::Host& host) {
  std::vector<models::Model> out;
  for (const auto& m : all) {
    if (!m.Enabled || !models::ModelAvailableForSource(source, m)) continue;
    if (resolveBenchQuantization(quantization, m, host).second) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), [](const models::Model& a, const models::Model& b) {
    if (a.ParamsB != b.ParamsB) return a.ParamsB > b.ParamsB;
    return a.ID < b.ID;
  });
  // The cut comes after the sort, so the largest models are kept: limit 1 on fitting sizes 7, 70
  // and 13 leaves 70. A limit of 0 or less keeps the whole list.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

std::optional<models::Model> selectSuitableModel(const std::vector<models::Model>& all,
                                                 std::string_view quantization,
                                                 std::string_view source,
                                                 const hardware::Host& host) {
  auto list = selectSuitableModels(all, quantization, source, 1, host);
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::vector<models::Model> sortModelsForBenchSelection(std::vector<models::Model> list,
                                                       bool connector) {
  std::stable_sort(list.begin(), list.end(),
                   [connector](const models::Model& a, const models::Model& b) {
                     // The two flags differ here, so a's flag alone gives the order. With the
                     // connector on, a served model of size 8 precedes an unserved one of size 70;
                     // with it off the flag is ignored and 70 comes first.
                     if (connector && a.VornexAvailable != b.VornexAvailable) {
                       return a.VornexAvailable;
                     }
                     if (a.ParamsB != b.ParamsB) return a.ParamsB > b.ParamsB;
                     return a.ID < b.ID;
                   });
  return list;
}

namespace {

// Reads a menu number counted from 1. A result lies within 1..n, so callers may index with it
// minus 1 without another bounds check.
std::optional<int> numberIn(std::string_view s, size_t n) {
  auto v = core::parseInt(s);
  if (!v || *v < 1 || static_cast<size_t>(*v) > n) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

// Each comma-separated entry is tried as a range, then as a row number, then as an id, name or
// repository regardless of case. One entry that matches nothing fails the whole answer. Picks keep
// the order typed and repeats are dropped by id: "3,1-3" gives rows 3, 1, 2.
core::Result<std::vector<models::Model>> parseMultiModelInput(
    std::string_view answer, const std::vector<models::Model>& shown, bool hasDefault,
    const models::Model& defaultModel) {
  std::string text = core::trim(answer);
  if (text.empty()) {
    if (hasDefault) return std::vector<models::Model>{defaultModel};
    return core::fail(core::Error("no model selected"));
  }
  // Means the rows shown, so models hidden from the menu are not included. The word counts only as
  // the whole answer; within a list it is looked up like a model name.
  if (core::equalFold(text, "all")) return shown;
  std::vector<models::Model> picked;
  std::set<std::string> seen;
  auto add = [&](const models::Model& m) {
    if (seen.insert(m.ID).second) picked.push_back(m);
  };
  const size_t n = shown.size();
  for (const auto& raw : core::split(text, ",")) {
    std::string entry = core::trim(raw);
    if (entry.empty()) continue;
    // Model names may contain hyphens too, so an entry that is not two row numbers in range falls
    // through to the lookups below instead of failing here. With 5 rows, "2-9" is not cut down to
    // 2-5; it is looked up as a name.
    if (entry.find('-') != std::string::npos) {
      auto parts = core::split(entry, "-");
      if (parts.size() == 2) {
        auto a = numberIn(core::trim(parts[0]), n);
        auto b = numberIn(core::trim(parts[1]), n);
        if (a && b) {
          // Ranges run either way: "3-1" picks rows 3, 2, 1. The end is tested after adding, so
          // both ends are included and "2-2" adds one row.
          int step = *a <= *b ? 1 : -1;
          for (int i = *a;; i += step) {
            add(shown[static_cast<size_t>(i - 1)]);
            if (i == *b) break;
          }
          continue;
        }
      }
    }
    if (auto k = numberIn(entry, n)) {
      add(shown[static_cast<size_t>(*k - 1)]);
      continue;
    }
    auto it = std::find_if(shown.begin(), shown.end(), [&](const models::Model& m) {
      return core::equalFold(m.ID, entry) || core::equalFold(m.Name, entry) ||
             core::equalFold(m.HFRepo, entry);
    });
    if (it == shown.end()) {
      return core::fail(core::errorf("invalid model selection {}", core::quote(entry)));
    }
    add(*it);
  }
  // Reached when every entry was blank, as in an answer of just commas.
  if (picked.empty()) return core::fail(core::Error("no valid models selected"));
  return picked;
}

namespace {

// Levels without a case of their own are labelled unsuitable and show the available memory in
// place of the context length, so that the shortfall can be read from the row.
std::string fitLabel(const fit::Result& r) {
  switch (r.FitLevel) {
    case fit::FitLevel::Optimal:
      return fmt::format("{}[✓ OPTIMAL] [{}] ({:.2f} GB req, {} ctx){}", kBoldGreen, r.Quantization,
                         r.RequiredVRAMGB, r.MaxContextLen, kReset);
    case fit::FitLevel::Recommended:
      return fmt::format("{}[✓ SUITABLE] [{}] ({:.2f} GB req, {} ctx){}", kGreen, r.Quantization,
                         r.RequiredVRAMGB, r.MaxContextLen, kReset);
    case fit::FitLevel::Tight:
      return fmt::format("{}[! TIGHT] [{}] ({:.2f} GB req, {} ctx){}", kYellow, r.Quantization,
                         r.RequiredVRAMGB, r.MaxContextLen, kReset);
    case fit::FitLevel::Minimal:
      return fmt::format("{}[! MINIMAL] [{}] ({:.2f} GB req, {} ctx){}", kBoldYellow,
                         r.Quantization, r.RequiredVRAMGB, r.MaxContextLen, kReset);
    default:
      return fmt::format("{}[✗ UNSUITABLE] [{}] ({:.2f} GB req, {:.2f} GB avail){}", kRed,
                         r.Quantization, r.RequiredVRAMGB, r.AvailableVRAMGB, kReset);
  }
}

}  // namespace

core::Result<std::vector<models::Model>> promptMultiModelSelectionFrom(
    std::ostream& out, std::istream& in, const std::vector<models::Model>& registryModels,
    std::string_view quantization, const hardware::Host& host, std::string_view source,
    bool showUnsuitable, bool connector) {
  const std::string rule(50, '-');
  out << "\n"
      << kBoldCyan << "🤖 Model Selection Menu (Multi-Select Enabled):" << kReset << "\n"
      << rule << "\n";
  std::vector<models::Model> enabled;
  for (const auto& m : registryModels) {
    if (m.Enabled) enabled.push_back(m);
  }
  // Sorting comes before the rows are built, because their position becomes the number the user
  // types.
  enabled = sortModelsForBenchSelection(std::move(enabled), connector);
  std::vector<models::Model> available;
  std::vector<std::pair<models::Model, fit::Result>> suitable, availableFits;
  for (const auto& m : enabled) {
    if (!models::ModelAvailableForSource(source, m)) continue;
    available.push_back(m);
    // No result means that "auto" found nothing that fits. The row still needs figures in case
    // unsuitable models are shown, so it gets a plain estimate; testing res below keeps such a
    // model out of the suitable list.
    auto res = fitResultForQuantizationWithOptions(quantization, false, m, host);
    fit::Result r = res ? *res : fit::EstimateWithOptions(quantization, false, "", "", m, host);
    availableFits.emplace_back(m, r);
    if (res && res->Fits) suitable.emplace_back(m, r);
  }
  if (available.empty()) {
    return core::fail(core::errorf("no models available in registry for source {}", source));
  }
  // When nothing fits, all available models are listed even without showUnsuitable, so the menu
  // has at least one row.
  const auto& shownFits = (showUnsuitable || suitable.empty()) ? availableFits : suitable;
  std::vector<models::Model> shown;
  for (const auto& [m, r] : shownFits) shown.push_back(m);

  // The default is the largest fitting model, not the first row. With the connector on, a served
  // model of size 8 can be row 1 while the default is an unserved one of size 70 further down,
  // hence the search by id for its number.
  auto def = selectSuitableModel(registryModels, quantization, source, host);
  for (size_t i = 0; i < shownFits.size(); ++i) {
    const auto& [m, r] = shownFits[i];
    std::string tag;
    if (connector && m.VornexAvailable) {
      tag = fmt::format(" {}[VORNEX: {}]{}", kBoldGreen, m.VornexModelName, kReset);
    }
    out << fmt::format("[{}] {:<30} ({}){} - {}\n", i + 1, m.Name, m.ID, tag, fitLabel(r));
  }
  out << rule << "\n";
  // The note appears only when rows were really left out: 10 available and 4 suitable reports 6
  // hidden.
  if (!showUnsuitable && !suitable.empty() && suitable.size() < available.size()) {
    out << fmt::format(
        "{}(Note: {} unsuitable model(s) hidden. Pass --show-all to view all models){}\n", kYellow,
        available.size() - suitable.size(), kReset);
    out << rule << "\n";
  }
  if (def) {
    size_t num = 1;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].ID == def->ID) {
        num = i + 1;
        break;
      }
    }
    out << fmt::format(
        "Select model(s) [1-{}] (comma-separated e.g. 1,3,5 or 1-3 or 'all') (default: [{}] "
        "{}): ",
        shown.size(), num, def->ID);
  } else {
    out << fmt::format("Select model(s) [1-{}] (comma-separated e.g. 1,3,5 or 1-3 or 'all'): ",
                       shown.size());
  }
  out.flush();
  std::string line;
  std::getline(in, line);
  // End of input does not set the bad bit, so it passes as an empty line and the parser takes the
  // default or, without one, reports that no model was selected.
  if (in.bad()) return core::fail(core::Error("read model selection: input error"));
  // Input ended (Ctrl-D) without a line break: the terminal left the cursor on
  // the prompt line, so end it here before anything else is printed.
  if (in.eof()) out << "\n";
  // The blank model only fills the parameter; with hasDefault false the parser does not read it.
  return parseMultiModelInput(line, shown, def.has_value(), def.value_or(models::Model{}));
}

}  // namespace korvanta::cli
