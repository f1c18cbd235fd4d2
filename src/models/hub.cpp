#include "models/hub.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/escape.h"
#include "core/http.h"
#include "core/json_bounds.h"
#include "core/strings.h"
#include "domain/model_source.h"
#include "models/registry_internal.h"

namespace korvanta::models {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kPipelineTags[] = {"text-generation", "image-text-to-text"};
constexpr size_t kMaxHubBody = 16u << 20;
// The most models one listing contributes: hub listings are a few dozen
// entries, and a hostile one with a hundred thousand would otherwise go into
// models.yaml and slow every later command.
constexpr size_t kMaxModelsPerListing = 1000;
// A refresh adds models only while the registry holds fewer than this.
constexpr size_t kMaxRegistryModels = 5000;
// Community entries: beyond these the numbers are not a model's.
constexpr double kMaxCommunityParamsB = 100000;
constexpr double kMaxCommunityContextLength = 1 << 27;

// A hub answer nested deeper than any real one; thrown where the other
// decoding errors are, so every call site refuses it the same way.
struct TooDeepAnswer : json::exception {
  TooDeepAnswer()
      : json::exception(
            0, fmt::format("answer nested deeper than {} levels", core::kMaxJSONDepth).c_str()) {}
};

json parseAnswer(const std::string& body) {
  if (!core::jsonDepthWithin(body)) throw TooDeepAnswer();
  return json::parse(body);
}

// Repository ids the hubs gave that are not owner/name, kept for one warning.
class SkippedIDs {
 public:
  // Whether id may be used; an invalid one is remembered.
  bool accept(const std::string& id) {
    if (validRepositoryID(id)) return true;
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    return false;
  }
  void warn(std::ostream& err, std::string_view where) {
    std::lock_guard lock(mu_);
    if (ids_.empty()) return;
    std::vector<std::string> shown;
    for (size_t i = 0; i < ids_.size() && i < 5; ++i) shown.push_back(core::quote(ids_[i]));
    err << fmt::format(
        "[SYSTEM] Warning: skipped {} {} model id(s) that are not of the form owner/name: {}{}\n",
        ids_.size(), where, core::join(shown, ", "), ids_.size() > shown.size() ? ", ..." : "");
    ids_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

struct OrganizationSource {
  std::string_view Name;
  std::string_view HuggingFaceOwner;
  std::string_view ModelScopeOwner;
  bool ModelScopeMirror = false;
};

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

std::string trimSlash(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string url(std::string_view base, std::string_view path,
                const std::map<std::string, std::string>& query = {}) {
  std::string u = trimSlash(base) + std::string(path);
  if (!query.empty()) u += "?" + core::http::encodeQuery(query);
  return u;
}

// Repository names go into URL paths segment by segment.
std::string escapeRepoPath(std::string_view repo) {
  std::string out;
  for (char c : repo) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

core::Result<core::http::Response> get(const core::Context& ctx, const std::string& u,
                                       milliseconds timeout, const std::string& token = "") {
  core::http::Request req;
  req.url = u;
  req.timeout = timeout;
  req.maxBody = kMaxHubBody;
  req.headers.emplace_back("Accept", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return core::http::send(ctx, req);
}

// Tolerant field reads: absent or null fields are zero values; a field of the
// wrong type is a decoding error (thrown as json::type_error).
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

double num(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<double>();
}

// A whole number that fits an int: absent or null is 0; a fraction or a value
// out of range is nullopt (casting it would be undefined).
std::optional<int> intField(const json& j, const char* key) {
  double v = num(j, key);
  if (!std::isfinite(v) || v != std::trunc(v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

const json& field(const json& j, const char* key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

bool hasPipelineTask(const json& m) {
  const json& tasks = field(m, "tasks");
  if (!tasks.is_array()) return false;
  for (const auto& t : tasks) {
    std::string name = t.is_string() ? t.get<std::string>() : str(t, "name");
    for (auto tag : kPipelineTags) {
      if (name == tag) return true;
    }
  }
  return false;
}

std::string ownerPart(std::string_view repo, std::string_view none) {
  auto pos = repo.rfind('/');
  return pos == std::string_view::npos ? std::string(none) : std::string(repo.substr(0, pos));
}

std::string guessedModelFamily(std::string_view name) {
  std::string n = core::toLower(name);
  for (std::string_view f : {"llama", "qwen", "gemma", "phi", "mistral", "deepseek"}) {
    if (n.find(f) != std::string::npos) return std::string(f);
  }
  return "custom";
}

// ID, Name, OpenRouterID, Family, size and context of a hub repository; a
// parameter count the hub reports replaces the name's guess when it is
// plausible and the model is not one whose name is the better source.
Model fromRepository(std::string_view repo, double hubParams = 0) {
  Model m;
  std::string lower = core::toLower(repo);
  m.ID = core::replaceAll(lower, "/", "-");
  m.Name = std::string(lastPathPart(repo));
  m.OpenRouterID = lower;
  m.Family = guessedModelFamily(m.Name);
  auto guess = GuessModelSpecs(repo);
  m.ParamsB = guess.paramsB;
  m.ContextLen = guess.contextLength;
  double hub = hubParams / 1e9;
  if (hub != 0 && hub >= guess.paramsB && !isKnownLargeModel(repo)) m.ParamsB = hub;
  return m;
}

core::Error statusError(const core::http::Response& r) {
  return core::errorf("HTTP {}", r.statusText);
}

bool ok2xx(const core::http::Response& r) { return r.status >= 200 && r.status < 300; }

bool hubModelNameMatches(std::string_view normalized, std::string_view id) {
  if (normalized.empty()) return false;
  return normalized == normalizeModelName(id) || normalized == normalizeModelName(lastPathPart(id));
}

Model discoveredModel(std::string_view repo, bool modelScope) {
  Model m = fromRepository(repo);
  m.OpenRouterID.clear();
  auto pos = repo.rfind('/');
  m.Publisher =
      pos == std::string_view::npos ? std::string(repo) : std::string(repo.substr(0, pos));
  m.Family = "custom";
  m.Official = true;
  m.Enabled = true;
  (modelScope ? m.ModelScopeID : m.HFRepo) = std::string(repo);
  return m;
}

// One hub search: the first matching repository, "" when none matched, or the
// hub's error.
core::Result<std::string> searchHuggingFace(const core::Context& ctx, const HubOptions& o,
                                            const std::string& name, const std::string& key) {
  auto r = get(ctx, url(o.huggingFace, "/api/models", {{"limit", "20"}, {"search", name}}),
               o.discoveryTimeout, o.hfToken);
  if (!r) return core::fail(r.error());
  if (!ok2xx(*r)) return core::fail(statusError(*r));
  try {
    json list = parseAnswer(r->body);
    if (!list.is_array()) return core::fail(core::Error("unexpected hub answer: not a list"));
    for (const auto& item : list) {
      std::string id = str(item, "id");
      if (validRepositoryID(id) && hubModelNameMatches(key, id)) return id;
    }
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return std::string();
}

core::Result<std::string> searchModelScope(const core::Context& ctx, const HubOptions& o,
                                           const std::string& name, const std::string& key) {
  auto r = get(
      ctx,
      url(o.modelScope, "/openapi/v1/models", {{"page", "1"}, {"search", name}, {"size", "100"}}),
      o.discoveryTimeout, o.modelScopeToken);
  if (!r) return core::fail(r.error());
  if (!ok2xx(*r)) return core::fail(statusError(*r));
  try {
    json body = parseAnswer(r->body);
    const json& models = field(field(body, "data"), "models");
    if (models.is_array()) {
      for (const auto& item : models) {
        std::string id = str(item, "id");
        if (validRepositoryID(id) && hubModelNameMatches(key, id)) return id;
      }
    }
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return std::string();
}

// Popular text and vision models of Hugging Face.
core::Result<std::vector<Model>> popularHuggingFace(const core::Context& ctx, const HubOptions& o,
                                                    SkippedIDs& skipped) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto tag : kPipelineTags) {
    auto r = get(ctx,
                 url(o.huggingFace, "/api/models",
                     {{"limit", "50"}, {"pipeline_tag", std::string(tag)}, {"sort", "downloads"}}),
                 o.popularListTimeout);
    if (!r) return core::fail(r.error());
    if (r->status != 200) return core::fail(core::errorf("status {}", r->status));
    try {
      json list = parseAnswer(r->body);
      if (!list.is_array()) return core::fail(core::Error("unexpected hub answer: not a list"));
      size_t taken = 0;
      for (const auto& item : list) {
        if (taken == kMaxModelsPerListing) break;
        std::string id = str(item, "id");
        if (id.empty() || !skipped.accept(id) || !seen.insert(id).second) continue;
        ++taken;
        Model m = fromRepository(id);
        m.Publisher = ownerPart(id, "Unknown");
        m.HFRepo = id;
        m.Official = m.Enabled = true;
        out.push_back(std::move(m));
      }
    } catch (const json::exception& e) {
      return core::fail(core::Error(e.what()));
    }
  }
  return out;
}

core::Result<std::vector<Model>> popularModelScope(const core::Context& ctx, const HubOptions& o,
                                                   SkippedIDs& skipped) {
  auto r = get(ctx, url(o.modelScope, "/openapi/v1/models", {{"page", "1"}, {"page_size", "100"}}),
               o.popularListTimeout);
  if (!r) return core::fail(r.error());
  if (r->status != 200) return core::fail(core::errorf("status {}", r->status));
  std::vector<Model> out;
  std::set<std::string> seen;
  try {
    json body = parseAnswer(r->body);
    const json& models = field(field(body, "data"), "models");
    if (!models.is_array()) return out;
    for (const auto& item : models) {
      if (out.size() == kMaxModelsPerListing) break;
      std::string id = str(item, "id");
      if (id.empty() || !hasPipelineTask(item) || !skipped.accept(id) || !seen.insert(id).second)
        continue;
      Model m = fromRepository(id, num(item, "params"));
      m.Publisher = ownerPart(id, "Unknown");
      m.ModelScopeID = id;
      m.Official = m.Enabled = true;
      out.push_back(std::move(m));
    }
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return out;
}

core::Result<Model> modelDetails(const core::Context& ctx, const HubOptions& o,
                                 std::string_view repo) {
  auto hf = get(ctx, url(o.huggingFace, "/api/models/" + escapeRepoPath(repo)), o.detailsTimeout);
  if (hf && hf->status == 200) {
    try {
      json body = parseAnswer(hf->body);
      std::string id = str(body, "id");
      if (validRepositoryID(id)) {
        Model m = fromRepository(id, num(field(body, "safetensors"), "total"));
        m.Publisher = ownerPart(id, "Unknown");
        m.HFRepo = id;
        m.Official = m.Enabled = true;
        return m;
      }
    } catch (const json::exception&) {
      // Not a usable answer: ModelScope is asked instead.
    }
  }
  auto ms =
      get(ctx, url(o.modelScope, "/openapi/v1/models/" + escapeRepoPath(repo)), o.detailsTimeout);
  if (!ms)
    return core::fail(core::wrap(ms.error(), "failed to fetch model details from both hubs"));
  if (ms->status != 200) return core::fail(core::errorf("modelscope status {}", ms->status));
  std::string id;
  double params = 0;
  try {
    json body = parseAnswer(ms->body);
    const json& data = field(body, "data");
    id = str(data, "id");
    params = num(data, "params");
  } catch (const json::exception&) {
    id.clear();
  }
  if (id.empty()) return core::fail(core::Error("failed to decode model details"));
  if (!validRepositoryID(id)) {
    return core::fail(core::errorf("model details name {}, which is not of the form owner/name",
                                   core::quote(id)));
  }
  Model m = fromRepository(id, params);
  m.Publisher = ownerPart(id, "Unknown");
  m.ModelScopeID = id;
  m.Official = m.Enabled = true;
  return m;
}

// The models one organization publishes; query failures give no models.
std::vector<Model> organizationModels(const core::Context& ctx, const HubOptions& o,
                                      const OrganizationSource& org, SkippedIDs& skipped) {
  std::vector<Model> out;
  if (!org.HuggingFaceOwner.empty()) {
    std::set<std::string> seen;
    for (auto tag : kPipelineTags) {
      auto r = get(ctx,
                   url(o.huggingFace, "/api/models",
                       {{"author", std::string(org.HuggingFaceOwner)},
                        {"limit", "15"},
                        {"pipeline_tag", std::string(tag)},
                        {"sort", "lastModified"}}),
                   o.organizationTimeout, o.hfToken);
      if (!r || r->status != 200) continue;
      try {
        json list = parseAnswer(r->body);
        if (!list.is_array()) continue;
        size_t taken = 0;
        for (const auto& item : list) {
          if (taken == kMaxModelsPerListing) break;
          std::string id = str(item, "id");
          if (id.empty() || str(item, "pipeline_tag") != tag || !skipped.accept(id) ||
              !seen.insert(id).second)
            continue;
          ++taken;
          Model m = fromRepository(id);
          m.Publisher = std::string(org.Name);
          m.HFRepo = id;
          m.Official = m.Enabled = true;
          out.push_back(std::move(m));
        }
      } catch (const json::exception&) {
        continue;
      }
    }
  }
  if (!org.ModelScopeOwner.empty()) {
    auto r =
        get(ctx,
            url(o.modelScope, "/openapi/v1/models",
                {{"owner", std::string(org.ModelScopeOwner)}, {"page", "1"}, {"page_size", "30"}}),
            o.organizationTimeout, o.modelScopeToken);
    if (r && r->status == 200) {
      try {
        json body = parseAnswer(r->body);
        const json& models = field(field(body, "data"), "models");
        std::set<std::string> seen;
        std::vector<Model> found;
        if (models.is_array()) {
          for (const auto& item : models) {
            if (found.size() == kMaxModelsPerListing) break;
            std::string id = str(item, "id");
            if (id.empty() || !hasPipelineTask(item) || !skipped.accept(id) ||
                !seen.insert(id).second)
              continue;
            Model m = fromRepository(id, num(item, "params"));
            std::string display = str(item, "display_name");
            if (!display.empty()) m.Name = core::escapeControl(display);
            m.Family = guessedModelFamily(m.Name);
            m.Publisher = std::string(org.Name);
            m.ModelScopeID = id;
            m.Official = !org.ModelScopeMirror;
            m.Enabled = true;
            found.push_back(std::move(m));
          }
        }
        for (auto& m : found) out.push_back(std::move(m));
      } catch (const json::exception&) {
        // A malformed answer yields no models.
      }
    }
  }
  return out;
}

std::vector<Model> gatherOrganizationModels(const core::Context& ctx, const HubOptions& o,
                                            SkippedIDs& skipped) {
  std::vector<Model> all;
  std::mutex mu;
  {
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

std::string organizationKey(const Model& m) {
  std::string repo = !m.HFRepo.empty() ? m.HFRepo : m.ModelScopeID;
  std::string part = normalizeModelName(lastPathPart(repo));
  // The Meta mirror on ModelScope prefixes names with "Meta-"; without the
  // prefix both hubs' copies of a model meet under one key.
  if (m.Publisher == "Meta Llama" && part.starts_with("meta") && part.size() > 3) {
    part = part.substr(4);
  }
  return normalizeModelName(m.Publisher) + ":" + part;
}

core::Result<json> parseJSON(const std::string& body) {
  try {
    return parseAnswer(body);
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
}

}  // namespace

HubOptions HubOptions::fromSettings(const settings::Settings& s) {
  HubOptions o;
  o.huggingFace = trimSlash(s.huggingFaceEndpoint);
  o.modelScope = trimSlash(s.modelScopeEndpoint);
  o.resultsService = s.resultsServiceURL;
  o.hfToken = s.huggingFaceToken;
  o.modelScopeToken = s.modelScopeToken;
  return o;
}

core::Result<Model> DiscoverHubModel(const core::Context& ctx, std::string_view rawName,
                                     const HubOptions& o) {
  std::string name = core::trim(rawName);
  if (name.empty()) return core::fail(core::Error("model name is required"));
  std::string key = normalizeModelName(name);

  std::string hfText = "not found";
  auto hf = searchHuggingFace(ctx, o, name, key);
  if (!hf) {
    hfText = hf.error().message();
  } else if (!hf->empty()) {
    return discoveredModel(*hf, false);
  }
  std::string msText = "not found";
  auto ms = searchModelScope(ctx, o, name, key);
  if (!ms) {
    msText = ms.error().message();
  } else if (!ms->empty()) {
    return discoveredModel(*ms, true);
  }
  return core::fail(core::errorf("no exact model match for {} (Hugging Face: {}; ModelScope: {})",
                                 core::quote(name), core::escapeControl(hfText),
                                 core::escapeControl(msText)));
}

core::Result<std::vector<Model>> FetchUnofficialModels(const core::Context& ctx,
                                                       std::string_view baseURL,
                                                       const HubOptions& o,
                                                       std::ostream* warnings) {
  std::string base(baseURL);
  if (!base.empty() && base.back() == '/') base.pop_back();
  core::http::Request req;
  req.url = base + "/api/v1/leaderboards/vlm?" + core::http::encodeQuery({{"size", "200"}});
  req.timeout = o.communityTimeout;
  req.maxBody = kMaxHubBody;
  req.headers.emplace_back("Accept", "application/json");
  auto r = core::http::send(ctx, req);
  if (!r) return core::fail(r.error());
  if (r->status != 200) return core::fail(core::errorf("status code {}", r->status));
  return decodeCommunityModels(r->body, warnings);
}

core::Result<std::vector<Model>> decodeCommunityModels(const std::string& text,
                                                       std::ostream* warnings) {
  auto body = parseJSON(text);
  if (!body) return core::fail(body.error());
  std::vector<Model> out;
  try {
    const json& content = field(*body, "content");
    if (!content.is_null() && !content.is_array()) {
      return core::fail(core::Error("decode community models: content is not a list"));
    }
    std::set<std::string> seen;
    SkippedIDs skipped;
    size_t unbelievable = 0;
    if (content.is_array()) {
      for (const auto& item : content) {
        if (out.size() == kMaxModelsPerListing) break;
        std::string ref = str(item, "sourceRef");
        if (ref.empty()) ref = str(item, "huggingFaceRepo");
        // Read before any entry is skipped: a field of the wrong type fails
        // the whole answer, whatever the entry's id.
        const std::string name = str(item, "modelName");
        if (ref.empty() || !skipped.accept(ref)) continue;
        // An entry with numbers that cannot be true is invalid; it does not
        // take the reference from a later valid entry.
        auto contextLen = intField(item, "contextLength");
        const double params = num(item, "parameterCountBillions");
        if (!contextLen || *contextLen < 0 || *contextLen > kMaxCommunityContextLength ||
            !std::isfinite(params) || params < 0 || params > kMaxCommunityParamsB) {
          ++unbelievable;
          continue;
        }
        if (!seen.insert(ref).second) continue;
        Model m;
        m.ID = ref;
        m.Name = core::escapeControl(name);
        m.Publisher = "Community";
        m.Family = "custom";
        m.Official = false;
        m.Enabled = true;
        m.ParamsB = params;
        if (m.ParamsB == 0) m.ParamsB = GuessModelSpecs(ref).paramsB;
        m.ContextLen = *contextLen;
        if (domain::parseModelSourceFold(str(item, "modelSource")) ==
            domain::ModelSource::ModelScope) {
          m.ModelScopeID = ref;
        } else {
          m.HFRepo = ref;
        }
        out.push_back(std::move(m));
      }
    }
    if (warnings) {
      skipped.warn(*warnings, "community");
      if (unbelievable > 0) {
        *warnings << fmt::format(
            "[SYSTEM] Warning: skipped {} community model(s) with a negative, infinite or "
            "out-of-range parameter count or context length\n",
            unbelievable);
      }
    }
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return out;
}

bool validRepositoryID(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  auto part = [](std::string_view p) {
    if (p.empty() || p.size() > kMaxRepositoryPart || p.front() == '-' || p.front() == '.') {
      return false;
    }
    return std::all_of(p.begin(), p.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.';
    });
  };
  return part(id.substr(0, slash)) && part(id.substr(slash + 1));
}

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
  std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) {
    return std::tie(a.Publisher, a.ID) < std::tie(b.Publisher, b.ID);
  });
  return out;
}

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
  auto reg = LoadDefaultRegistry(s);
  if (!reg) {
    err << fmt::format("[SYSTEM] Warning: Failed to load model registry: {}\n",
                       reg.error().message());
    return;
  }
  auto merged = mergeDiscoveredModels(reg->Models, discovered);
  // Models already in the registry stay; new ones stop at the bound.
  const size_t bound = std::max(kMaxRegistryModels, reg->Models.size());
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
