// The refresh of models.yaml from the hubs: the popular listings, the major
// models they missed, and the recent models of known publishers, merged into
// the registry under a bound.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/escape.h"
#include "core/strings.h"
#include "models/hub.h"
#include "models/hub_internal.h"
#include "models/registry_internal.h"

namespace korvanta::models {
namespace {

using detail::modelDetails;
using detail::organizationModels;
using detail::OrganizationSource;
using detail::popularHuggingFace;
using detail::popularModelScope;
using detail::SkippedIDs;

// A refresh adds models only while the registry holds fewer than this.
constexpr size_t kMaxRegistryModels = 5000;

// Each row becomes one thread in gatherOrganizationModels. A row carries two owner strings because
// an owner can be named differently on each hub, as with "zai-org" and "ZhipuAI". organizationKey
// tests for "Meta Llama" literally, so the spelling has to agree there.
constexpr OrganizationSource organizationSources[] = {
    {"Qwen", "Qwen", "Qwen", false},
    {"DeepSeek", "deepseek-ai", "deepseek-ai", false},
    {"Meta Llama", "meta-llama", "LLM-Research", true},
    {"Google", "google", "google", false},
    {"Microsoft", "microsoft", "microsoft", false},
    {"Mistral AI", "mistralai", "mistralai", false},
    {"MiniMax", "MiniMaxAI", "MiniMax", false},
    {"Moonshot AI", "moonshotai", "moonshotai", false},
    {"Unsloth", "unsloth", "unsloth", false},
    {"NVIDIA", "nvidia", "nv-community", true},
    {"IBM Granite", "ibm-granite", "ibm-granite", false},
    {"Cohere Labs", "CohereLabs", "CohereLabs", false},
    {"Allen Institute for AI", "allenai", "allenai", false},
    {"Technology Innovation Institute", "tiiuae", "tiiuae", false},
    {"BigScience", "bigscience", "bigscience", false},
    {"EleutherAI", "EleutherAI", "EleutherAI", false},
    {"01.AI", "01-ai", "01ai", false},
    {"Baichuan", "baichuan-inc", "baichuan-inc", false},
    {"Zhipu AI", "zai-org", "ZhipuAI", false},
    {"InternLM", "internlm", "Shanghai_AI_Laboratory", false},
    {"OpenBMB", "openbmb", "OpenBMB", false},
    {"Tencent Hunyuan", "tencent", "Tencent-Hunyuan", false},
    {"ByteDance Seed", "ByteDance-Seed", "ByteDance-Seed", false},
    {"StepFun", "stepfun-ai", "stepfun-ai", false},
    {"Xiaomi MiMo", "XiaomiMiMo", "XiaomiMiMo", false},
    {"Nous Research", "NousResearch", "NousResearch", false},
    {"OpenAI", "openai", "openai-mirror", true},
    {"xAI", "xai-org", "xai-org", false},
};

// Fetched one at a time, and only when the popular listing lacks them. The comparison with HFRepo
// is exact and case-sensitive, so an entry spelled differently from the hub costs a needless
// request on each refresh.
constexpr std::string_view majorModelRepos[] = {
    "Qwen/Qwen3-32B",
    "Qwen/Qwen3-14B",
    "Qwen/Qwen3-8B",
    "deepseek-ai/DeepSeek-V3",
    "deepseek-ai/DeepSeek-R1",
    "deepseek-ai/DeepSeek-R1-Distill-Qwen-32B",
    "deepseek-ai/DeepSeek-R1-Distill-Llama-8B",
    "meta-llama/Llama-3.3-70B-Instruct",
    "meta-llama/Llama-3.1-8B-Instruct",
    "google/gemma-2-9b-it",
    "google/gemma-2-27b-it",
    "microsoft/phi-4",
    "microsoft/Phi-4-mini-instruct",
    "mistralai/Mistral-Large-Instruct-2411",
    "mistralai/Mistral-Small-Instruct-2409",
    "zai-org/glm-4-9b-chat",
    "MiniMaxAI/MiniMax-Text-01",
    "moonshotai/Kimi-K2-Instruct",
    "unsloth/deepseek-r1-distill-qwen-8b",
    "unsloth/deepseek-r1-distill-llama-8b",
    "unsloth/llama-3-8b-Instruct",
};

// Queries the organizations in parallel, then sorts before merging: threads finish in varying
// order, and mergeOrganizationModels favours the first model under a key. Without the sort, two
// refreshes with the same answers could write different registries.
std::vector<Model> gatherOrganizationModels(const core::Context& ctx, const HubOptions& o,
                                            SkippedIDs& skipped) {
  std::vector<Model> all;
  std::mutex mu;
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so all is
    // complete and no longer shared when the sort begins. all and mu are declared outside because
    // the tasks hold references to them.
    std::vector<std::jthread> tasks;
    tasks.reserve(std::size(organizationSources));
    for (const auto& org : organizationSources) {
      tasks.emplace_back([&ctx, &o, &org, &all, &mu, &skipped] {
        auto models = organizationModels(ctx, o, org, skipped);
        std::lock_guard lock(mu);
        for (auto& m : models) all.push_back(std::move(m));
      });
    }
  }
  std::sort(all.begin(), all.end(), [](const Model& a, const Model& b) {
    return std::tie(a.Publisher, a.ID, a.HFRepo, a.ModelScopeID) <
           std::tie(b.Publisher, b.ID, b.HFRepo, b.ModelScopeID);
  });
  return mergeOrganizationModels(all);
}

// The key under which mergeOrganizationModels pairs one model's entries from two hubs. Only the
// last path part counts because owners differ between hubs; the publisher goes in front so that
// equal names from different publishers stay apart.
std::string organizationKey(const Model& m) {
  std::string repo = !m.HFRepo.empty() ? m.HFRepo : m.ModelScopeID;
  std::string part = normalizeModelName(lastPathPart(repo));
  // The Meta mirror on ModelScope prefixes names with "Meta-"; without the
  // prefix both hubs' copies of a model meet under one key.
  if (m.Publisher == "Meta Llama" && part.starts_with("meta") && part.size() > 3) {
    // Works on the normalized name: "metallama3" becomes "llama3".
    part = part.substr(4);
  }
  return normalizeModelName(m.Publisher) + ":" + part;
}

}  // namespace

// Keeps base in its order and appends models with new IDs after it; UpdateRegistryFromHubs relies
// on that when it cuts the tail. For a known ID base wins: a ParamsB of 8 stays whatever added
// says, while a ContextLen of 0 takes the added value. Official and Enabled are left alone, so a
// model disabled in the registry stays disabled.
std::vector<Model> mergeDiscoveredModels(const std::vector<Model>& base,
                                         const std::vector<Model>& added) {
  std::vector<Model> out = base;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index.emplace(out[i].ID, i);
  auto fill = [](std::string& dst, const std::string& src) {
    if (dst.empty()) dst = src;
  };
  for (const auto& m : added) {
    auto it = index.find(m.ID);
    if (it == index.end()) {
      index.emplace(m.ID, out.size());
      out.push_back(m);
      continue;
    }
    Model& e = out[it->second];
    fill(e.Name, m.Name);
    fill(e.Publisher, m.Publisher);
    fill(e.Family, m.Family);
    fill(e.HFRepo, m.HFRepo);
    fill(e.ModelScopeID, m.ModelScopeID);
    fill(e.OpenRouterID, m.OpenRouterID);
    if (e.ParamsB == 0) e.ParamsB = m.ParamsB;
    if (e.ContextLen == 0) e.ContextLen = m.ContextLen;
  }
  return out;
}

// Folds the entries of one model from both hubs into one, matched by organizationKey instead of by
// ID, since the two hubs' IDs can differ.
std::vector<Model> mergeOrganizationModels(const std::vector<Model>& models) {
  std::vector<Model> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& m : models) {
    std::string key = organizationKey(m);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, out.size());
      out.push_back(m);
      continue;
    }
    Model& kept = out[it->second];
    // A kept entry without a HuggingFace repo gives up its identity to the first one that has it.
    // The four fields move together so that ID and name belong to the repo; OpenRouterID is
    // replaced even by an empty one. ModelScopeID is not touched here, so the link to the other
    // hub survives.
    if (kept.HFRepo.empty() && !m.HFRepo.empty()) {
      kept.ID = m.ID;
      kept.Name = m.Name;
      kept.HFRepo = m.HFRepo;
      kept.OpenRouterID = m.OpenRouterID;
    }
    if (kept.ModelScopeID.empty()) kept.ModelScopeID = m.ModelScopeID;
    if (kept.ParamsB == 0) kept.ParamsB = m.ParamsB;
    if (kept.ContextLen == 0) kept.ContextLen = m.ContextLen;
    kept.Official = kept.Official || m.Official;
    kept.Enabled = kept.Enabled || m.Enabled;
  }
  // Sorted again because the takeover above can change an ID after its position was fixed.
  std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) {
    return std::tie(a.Publisher, a.ID) < std::tie(b.Publisher, b.ID);
  });
  return out;
}

// Hub failures only produce warnings and the refresh goes on with what it has; a failure to
// resolve the path, load the registry or save it ends the call. Nothing is returned, so the
// outcome shows only in err.
void UpdateRegistryFromHubs(const core::Context& ctx, std::ostream& err, const HubOptions& o,
                            const settings::Settings& s) {
  err << "[SYSTEM] Updating model registry from HuggingFace...\n";
  SkippedIDs skipped;
  std::vector<Model> listed;
  if (auto hf = popularHuggingFace(ctx, o, skipped)) {
    listed = std::move(*hf);
  } else {
    err << fmt::format(
        "[SYSTEM] Warning: HuggingFace list failed: {}. Falling back to ModelScope...\n",
        core::escapeControl(hf.error().message()));
    if (auto ms = popularModelScope(ctx, o, skipped)) {
      listed = std::move(*ms);
    } else {
      err << fmt::format(
          "[SYSTEM] Warning: ModelScope list failed: {}. Continuing with per-organization "
          "discovery.\n",
          core::escapeControl(ms.error().message()));
    }
  }

  std::set<std::string> listedRepos;
  for (const auto& m : listed) listedRepos.insert(m.HFRepo);
  for (auto repo : majorModelRepos) {
    if (listedRepos.count(std::string(repo))) continue;
    err << fmt::format("[SYSTEM] Fetching missing major model: {}...\n", repo);
    auto m = modelDetails(ctx, o, repo);
    if (!m) {
      err << fmt::format("[SYSTEM] Warning: Failed to fetch major model {}: {}\n", repo,
                         core::escapeControl(m.error().message()));
      continue;
    }
    listed.push_back(std::move(*m));
  }

  err << "[SYSTEM] Querying popular models from major organizations/owners...\n";
  auto orgModels = gatherOrganizationModels(ctx, o, skipped);
  skipped.warn(err, "hub");
  auto discovered = mergeDiscoveredModels(listed, orgModels);

  auto path = registryPath(s);
  if (!path) {
    err << fmt::format("[SYSTEM] Warning: Failed to resolve model registry path: {}\n",
                       path.error().message());
    return;
  }
  // A registry that fails to load ends the refresh before the write; going on with an empty one
  // would replace the user's models.yaml with hub results alone.
  auto reg = LoadDefaultRegistry(s);
  if (!reg) {
    err << fmt::format("[SYSTEM] Warning: Failed to load model registry: {}\n",
                       reg.error().message());
    return;
  }
  auto merged = mergeDiscoveredModels(reg->Models, discovered);
  // Models already in the registry stay; new ones stop at the bound.
  const size_t bound = std::max(kMaxRegistryModels, reg->Models.size());
  // With 4990 models in the registry and 30 new ones, merged is 5020 and bound 5000, so 10 are
  // added. A registry already at 5200 has bound 5200 and gains none, though its empty fields are
  // still filled. Neither subtraction can wrap, as merged and bound are at least as large as the
  // registry.
  if (merged.size() > bound) {
    err << fmt::format(
        "[SYSTEM] Warning: the hubs listed {} new models; only {} were added to keep the registry "
        "at {} models\n",
        merged.size() - reg->Models.size(), bound - reg->Models.size(), bound);
    merged.resize(bound);
  }
  if (auto s = writeRegistryAtomic(*path, merged); !s) {
    err << fmt::format("[SYSTEM] Warning: Failed to save updated registry configs: {}\n",
                       s.error().message());
    return;
  }
  err << fmt::format("[SYSTEM] Successfully updated model registry configs at {}\n", *path);
}

}  // namespace korvanta::models
