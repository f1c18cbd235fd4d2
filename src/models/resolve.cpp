// Resolution of a user's model name that may reach out to the hubs: kept apart
// from the registry proper so that loading and resolving need no network code.
#include <set>
#include <string>
#include <vector>

#include "core/strings.h"
#include "domain/model_source.h"
#include "models/hub.h"
#include "models/model.h"
#include "models/registry_internal.h"

namespace korvanta::models {
namespace {

// A lookup can succeed with a model that names no repo on either hub; that counts as not found.
bool discovered(const core::Result<Model>& m) {
  return m && (!m->HFRepo.empty() || !m->ModelScopeID.empty());
}

struct PublisherHint {
  std::string_view prefix;
  std::vector<std::string_view> owners;
};

// Owners to try for a name prefix, in order; the first also becomes the publisher when no hub
// knows the name. hintFor takes the first row that matches, so a prefix placed above a longer one
// hides it.
const std::vector<PublisherHint>& publisherHints() {
  static const std::vector<PublisherHint> hints = {
      {"qwen", {"Qwen"}},
      {"glm", {"ZhipuAI"}},
      {"minimax", {"MiniMax"}},
      {"gemma", {"google"}},
      {"moonshot", {"moonshotai"}},
      {"kim", {"moonshotai"}},
      {"llama", {"meta-llama", "facebook", "Qwen"}},
      {"phi", {"microsoft"}},
      {"hunyuan", {"Tencent-Hunyuan"}},
      {"deepseek", {"deepseek-ai"}},
      {"yi", {"01-ai"}},
      {"baichuan", {"baichuan-inc"}},
      {"internlm", {"internlm"}},
      {"mistral", {"mistralai"}},
  };
  return hints;
}

constexpr std::string_view kDefaultOwners[] = {
    "Qwen",         "ZhipuAI",    "MiniMax",   "google",          "moonshotai",
    "facebook",     "meta-llama", "microsoft", "Tencent-Hunyuan", "deepseek-ai",
    "baichuan-inc", "01-ai",      "internlm",  "mistralai"};

const PublisherHint* hintFor(std::string_view name) {
  std::string lower = core::toLower(name);
  for (const auto& h : publisherHints()) {
    if (lower.starts_with(h.prefix)) return &h;
  }
  return nullptr;
}

}  // namespace

// Tries the registry, then the hubs with the name as typed, then, for a name without "/", the hubs
// under each likely owner; what remains is a guess from the name. An unknown model therefore still
// comes back as a filled-in entry, and a blank name gives an empty Model.
Model ResolveOrDiscoverModel(const core::Context& ctx, const std::vector<Model>& models,
                             std::string_view rawName, std::string_view source,
                             const HubOptions& opts) {
  std::string name = core::trim(rawName);
  if (name.empty()) return {};
  Registry reg{models};
  if (auto m = reg.ResolveModel(name)) return *m;

  if (auto m = DiscoverHubModel(ctx, name, opts); discovered(m)) return *m;

  const PublisherHint* hint = hintFor(name);
  bool bare = name.find('/') == std::string::npos;
  if (bare) {
    std::vector<std::string_view> owners;
    std::set<std::string_view> seen;
    // Keeps hinted owners first and drops repeats: "llama" tries meta-llama, facebook and Qwen,
    // then the other 11 defaults.
    auto add = [&](std::string_view o) {
      if (seen.insert(o).second) owners.push_back(o);
    };
    if (hint) {
      for (auto o : hint->owners) add(o);
    }
    for (auto o : kDefaultOwners) add(o);
    for (auto owner : owners) {
      // Cancelling stops the lookups, not the function: the guess below is still returned.
      if (ctx.cancelled()) break;
      auto m = DiscoverHubModel(ctx, std::string(owner) + "/" + name, opts);
      if (discovered(m)) return *m;
    }
  }

  Model m;
  // Nothing was found: with a hint "llama-x" becomes "meta-llama/llama-x"; without one "foo" keeps
  // its bare ID and gets the publisher "Custom".
  std::string id = name;
  if (bare) {
    if (hint) {
      m.Publisher = std::string(hint->owners.front());
      id = m.Publisher + "/" + name;
    } else {
      m.Publisher = "Custom";
    }
  } else {
    m.Publisher = name.substr(0, name.find('/'));
  }
  m.ID = id;
  m.HFRepo = id;
  m.Name = std::string(lastPathPart(name));
  m.Family = "custom";
  m.Official = false;
  m.Enabled = true;
  auto guess = GuessModelSpecs(name);
  m.ParamsB = guess.paramsB;
  m.ContextLen = guess.contextLength;
  if (domain::parseModelSourceFold(source) == domain::ModelSource::ModelScope) m.ModelScopeID = id;
  return m;
}

}  // namespace korvanta::models
