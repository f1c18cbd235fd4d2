// The hub queries: one model discovered by name, and the listings and details
// the registry refresh is made of.
#include "models/hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/escape.h"
#include "core/json_bounds.h"
#include "core/strings.h"
#include "models/hub_internal.h"
#include "models/registry_internal.h"

namespace korvanta::models {

namespace detail {

using std::chrono::milliseconds;

namespace {

// The Hugging Face listings ask for these tags one request at a time; hasPipelineTask compares
// ModelScope's task names with the same list.
constexpr std::string_view kPipelineTags[] = {"text-generation", "image-text-to-text"};

// A hub answer nested deeper than any real one; thrown where the other
// decoding errors are, so every call site refuses it the same way.
struct TooDeepAnswer : json::exception {
  TooDeepAnswer()
      : json::exception(
            0, fmt::format("answer nested deeper than {} levels", core::kMaxJSONDepth).c_str()) {}
};

// Thrown by AnswerBuilder::count in the middle of a parse, so an oversized answer stops growing in
// memory at the limit. As a json::exception it reaches the same handlers as a syntax error.
struct TooLargeAnswer : json::exception {
  TooLargeAnswer()
      : json::exception(
            0, fmt::format("answer holds more than {} values", kMaxAnswerValues).c_str()) {}
};

// The fields any reader of hub and community answers looks at.
bool readField(std::string_view key) {
  // A key that str, num or field is asked for has to be listed here. One that is not is dropped
  // while parsing, and its reader then sees an absent field, with no error to point at the cause.
  static constexpr std::string_view kFields[] = {
      "content", "contextLength",   "data",       "display_name",           "huggingFaceRepo",
      "id",      "modelName",       "modelSource", "models",                "name",
      "params",  "parameterCountBillions",         "pipeline_tag",          "safetensors",
      "sourceRef", "tasks",         "total"};
  return std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
}

// Builds the document as the library's parser would, leaving out every
// object field not read and every list entry that is neither an object nor a
// string, and dropping list entries that end up empty objects.
class AnswerBuilder final : public nlohmann::json_sax<json> {
 public:
  // The finished document, which parseAnswer moves out once the parse has ended. stack_ points
  // into it, so the builder must stay in place while parsing.
  json root;

  bool null() override { return place(nullptr); }
  bool boolean(bool v) override { return place(v); }
  bool number_integer(number_integer_t v) override { return place(v); }
  bool number_unsigned(number_unsigned_t v) override { return place(v); }
  bool number_float(number_float_t v, const string_t&) override { return place(v); }
  bool string(string_t& v) override { return place(std::move(v)); }
  bool binary(binary_t&) override { return place(nullptr); }
  // A null is pushed for an object that is left out, too, so that the matching end_object has
  // something to pop and the values inside it find a null parent.
  bool start_object(std::size_t) override {
    stack_.push_back(slot(json::object()));
    return true;
  }
  // An object that closes empty inside a list is the list's last entry, because nothing can be
  // appended to the list while the object is open. Removing it also gives back its place in the
  // count: [{"x":1},{"id":"a/b"}] ends with one entry and kept_ at 2, the object and its id. An
  // empty object held by a field stays.
  bool end_object() override {
    json* done = stack_.back();
    stack_.pop_back();
    if (done && done->empty() && !stack_.empty() && stack_.back() && stack_.back()->is_array()) {
      stack_.back()->erase(stack_.back()->size() - 1);
      --kept_;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(slot(json::array()));
    return true;
  }
  // An empty list is kept, so readers can still tell "models": [] from a missing field.
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Decides about the value that comes next; slot uses the answer when that value arrives. The
  // name is tested before it is moved into key_.
  bool key(string_t& k) override {
    keep_ = readField(k);
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Rethrown as the library's own parse would, for the callers' handlers.
    throw ex;
  }

 private:
  // Where a new value goes, or null when it is left out.
  json* slot(json&& v) {
    // The first value becomes the root whatever its type, and is not counted. Callers check for
    // themselves that it is the list or object they expect.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* parent = stack_.back();
    // Inside something left out everything is left out, even a field whose name readField accepts.
    if (!parent) return nullptr;
    if (parent->is_array()) {
      // Numbers, booleans, nulls and nested lists are dropped from a list: ["a", 1, [2]] becomes
      // ["a"].
      if (!v.is_object() && !v.is_string()) return nullptr;
      count();
      parent->push_back(std::move(v));
      return &parent->back();
    }
    if (!keep_) return nullptr;
    keep_ = false;
    count();
    // A repeated key finds the existing field and overwrites it, so the last value wins, though
    // each occurrence adds to the count.
    json& field = (*parent)[key_];
    field = std::move(v);
    return &field;
  }
  // Handles the values that have no inside. It reports true even when the value was left out,
  // because false would tell the parser to stop.
  bool place(json&& v) {
    slot(std::move(v));
    return true;
  }
  // Exactly kMaxAnswerValues values are accepted; the next one throws, before it is stored.
  void count() {
    if (++kept_ > kMaxAnswerValues) throw TooLargeAnswer();
  }

  // The pointers stay valid because a list does not grow while one of its entries is open, and an
  // entry is popped before its list changes again.
  std::vector<json*> stack_;  // the open objects and lists; null when left out
  std::string key_;
  bool keep_ = false;
  size_t kept_ = 0;
};

}  // namespace

// The depth is checked on the raw text, before any parsing. The result of sax_parse can be ignored
// because the builder's callbacks either return true or throw. Callers need a json::exception
// handler around this call, or use parseJSON.
json parseAnswer(const std::string& body) {
  if (!core::jsonDepthWithin(body)) throw TooDeepAnswer();
  AnswerBuilder b;
  json::sax_parse(body, &b);
  return std::move(b.root);
}

// Turns decoding errors into a Result. It covers the parse alone: str and num can still throw on
// the document it returns, so reading the fields needs a handler of its own.
core::Result<json> parseJSON(const std::string& body) {
  try {
    return parseAnswer(body);
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
}

// Remembers a refused id for warn. The lock lets several fetches share one collector, and a valid
// id returns without taking it. An id refused twice is recorded, and later counted, twice.
bool SkippedIDs::accept(const std::string& id) {
  if (validRepositoryID(id)) return true;
  std::lock_guard lock(mu_);
  ids_.push_back(id);
  return false;
}

// Reports the total but names at most five ids: with seven recorded it prints 7, five quoted ids
// and ", ...". The list is cleared afterwards, so a second call does not repeat them.
void SkippedIDs::warn(std::ostream& err, std::string_view where) {
  std::lock_guard lock(mu_);
  if (ids_.empty()) return;
  std::vector<std::string> shown;
  for (size_t i = 0; i < ids_.size() && i < 5; ++i) shown.push_back(core::quote(ids_[i]));
  err << fmt::format(
      "[SYSTEM] Warning: skipped {} {} model id(s) that are not of the form owner/name: {}{}\n",
      ids_.size(), where, core::join(shown, ", "), ids_.size() > shown.size() ? ", ..." : "");
  ids_.clear();
}

// Removes all trailing slashes, so that url can append paths that begin with a slash without
// doubling it.
std::string trimSlash(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string url(std::string_view base, std::string_view path,
                const std::map<std::string, std::string>& query) {
  std::string u = trimSlash(base) + std::string(path);
  if (!query.empty()) u += "?" + core::http::encodeQuery(query);
  return u;
}

// An empty token sends no Authorization header. A response with an error status is still returned
// as a value here, so callers check the status themselves.
core::Result<core::http::Response> get(const core::Context& ctx, const std::string& u,
                                       milliseconds timeout, size_t maxBody,
                                       const std::string& token) {
  core::http::Request req;
  req.url = u;
  req.timeout = timeout;
  req.maxBody = maxBody;
  req.headers.emplace_back("Accept", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return core::http::send(ctx, req);
}

// An absent or null field, or a j that is not an object, gives "". A value of another type makes
// get throw, so one entry with a numeric id ends the decoding of the whole list unless the caller
// catches it per entry.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// Zero stands for absent as well as for a real 0. A number written as a string throws, as in str.
double num(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<double>();
}

// Returns a reference into j, or to a shared null that outlives it, so the document must be kept
// in a variable while the result is used. Because a miss is null and null is accepted as input,
// calls can be nested: with "data" missing, looking up "models" in it gives null too.
const json& field(const json& j, const char* key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

namespace {

// Repository names go into URL paths segment by segment.
std::string escapeRepoPath(std::string_view repo) {
  std::string out;
  for (char c : repo) {
    // Unsigned so that a byte above 127 formats as two hex digits and not as a negative number:
    // the bytes C3 A9 become %C3%A9, and a space becomes %20. The slash between owner and name is
    // left as it is.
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

// Accepts a task given either as a plain string or as an object with a name. A model without a
// task list does not pass.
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

// Everything before the last slash: "org/model" gives "org", and a name without a slash gives the
// caller's fallback.
std::string ownerPart(std::string_view repo, std::string_view none) {
  auto pos = repo.rfind('/');
  return pos == std::string_view::npos ? std::string(none) : std::string(repo.substr(0, pos));
}

// A substring search in the order of the list, where the first hit wins: "deepseek-llama-8b" is
// "llama", because that is tried before "deepseek". Reordering the list changes such results.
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
  // For "Org/Model-7B" the ID is "org-model-7b" while OpenRouterID keeps the slash,
  // "org/model-7b".
  m.ID = core::replaceAll(lower, "/", "-");
  m.Name = std::string(lastPathPart(repo));
  m.OpenRouterID = lower;
  m.Family = guessedModelFamily(m.Name);
  auto guess = GuessModelSpecs(repo);
  m.ParamsB = guess.paramsB;
  m.ContextLen = guess.contextLength;
  // A size no model has (1e300, say) is not taken: the name's guess stands.
  double hub = hubParams / 1e9;
  // The hub counts single parameters and ParamsB billions, so 7.6e9 becomes 7.6. The default of 0
  // fails this test, which is how callers without a count keep the guess.
  const bool believable = std::isfinite(hub) && hub > 0 && hub <= kMaxParamsB;
  // The hub's figure may raise the guess but not lower it: with a guess of 7, a reported 7.6 is
  // taken and 6.7 is not.
  if (believable && hub >= guess.paramsB && !isKnownLargeModel(repo)) m.ParamsB = hub;
  return m;
}

core::Error statusError(const core::http::Response& r) {
  return core::errorf("HTTP {}", r.statusText);
}

bool ok2xx(const core::http::Response& r) { return r.status >= 200 && r.status < 300; }

// The first argument must already be normalized; the id is normalized here, both whole and as its
// last part, so a search may name the owner or leave it out. An empty key is refused, since it
// would equal any id that normalizes to nothing.
bool hubModelNameMatches(std::string_view normalized, std::string_view id) {
  if (normalized.empty()) return false;
  return normalized == normalizeModelName(id) || normalized == normalizeModelName(lastPathPart(id));
}

// Starts from fromRepository without a hub count, so size and context are the name's guesses, then
// replaces the family and clears the OpenRouter id. The repository goes into one hub's field and
// the other is not set.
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
  auto r = get(ctx,
               url(o.huggingFace, "/api/models",
                   {{"limit", std::to_string(kSearchHuggingFaceEntries)}, {"search", name}}),
               o.discoveryTimeout, listingBodyLimit(kSearchHuggingFaceEntries), o.hfToken);
  if (!r) return core::fail(r.error());
  if (!ok2xx(*r)) return core::fail(statusError(*r));
  try {
    json list = parseAnswer(r->body);
    // An answer of another shape is an error here, so that DiscoverHubModel can report it instead
    // of "not found".
    if (!list.is_array()) return core::fail(core::Error("unexpected hub answer: not a list"));
    for (const auto& item : list) {
      std::string id = str(item, "id");
      // The search text goes to the hub as typed, but a result counts only if its normalized name
      // equals the key. Near matches are passed over, and among equals the hub's order decides.
      if (validRepositoryID(id) && hubModelNameMatches(key, id)) return id;
    }
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return std::string();
}

// Works as searchHuggingFace does, except that the list sits under data.models and an answer
// without that list counts as no match, not as an error.
core::Result<std::string> searchModelScope(const core::Context& ctx, const HubOptions& o,
                                           const std::string& name, const std::string& key) {
  auto r = get(ctx,
               url(o.modelScope, "/openapi/v1/models",
                   {{"page", "1"},
                    {"search", name},
                    {"size", std::to_string(kSearchModelScopeEntries)}}),
               o.discoveryTimeout, listingBodyLimit(kSearchModelScopeEntries), o.modelScopeToken);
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

}  // namespace

// Makes one request per tag and fails as a whole if any of them fails, dropping what earlier tags
// gave. The set of seen ids spans the tags, so a model listed under both appears once, in its
// first place.
core::Result<std::vector<Model>> popularHuggingFace(const core::Context& ctx, const HubOptions& o,
                                                    SkippedIDs& skipped) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto tag : kPipelineTags) {
    auto r = get(ctx,
                 url(o.huggingFace, "/api/models",
                     {{"limit", std::to_string(kPopularHuggingFaceEntries)},
                      {"pipeline_tag", std::string(tag)},
                      {"sort", "downloads"}}),
                 o.popularListTimeout, listingBodyLimit(kPopularHuggingFaceEntries));
    if (!r) return core::fail(r.error());
    if (r->status != 200) return core::fail(core::errorf("status {}", r->status));
    try {
      json list = parseAnswer(r->body);
      if (!list.is_array()) return core::fail(core::Error("unexpected hub answer: not a list"));
      // Counted per tag, so a full first listing does not use up the second one's share.
      size_t taken = 0;
      for (const auto& item : list) {
        if (taken == kMaxModelsPerListing) break;
        std::string id = str(item, "id");
        // The order matters: an empty id is passed over before accept could record it for the
        // warning, and a refused id never enters seen.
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

// One request covers all tasks, and hasPipelineTask then picks the models by their own task lists.
core::Result<std::vector<Model>> popularModelScope(const core::Context& ctx, const HubOptions& o,
                                                   SkippedIDs& skipped) {
  auto r = get(ctx,
               url(o.modelScope, "/openapi/v1/models",
                   {{"page", "1"}, {"page_size", std::to_string(kPopularModelScopeEntries)}}),
               o.popularListTimeout, listingBodyLimit(kPopularModelScopeEntries));
  if (!r) return core::fail(r.error());
  if (r->status != 200) return core::fail(core::errorf("status {}", r->status));
  std::vector<Model> out;
  std::set<std::string> seen;
  try {
    json body = parseAnswer(r->body);
    const json& models = field(field(body, "data"), "models");
    // An answer without a list gives an empty result, unlike a failed request or a field of the
    // wrong type, which are errors.
    if (!models.is_array()) return out;
    for (const auto& item : models) {
      if (out.size() == kMaxModelsPerListing) break;
      std::string id = str(item, "id");
      // The task test comes before accept, so a badly formed id is reported only for a model that
      // would otherwise have been listed.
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

// Asks Hugging Face first and falls back to ModelScope when the request fails, the status is not
// 200, the answer does not decode or its id is not valid. The first hub's error is not kept, so a
// failure describes the ModelScope attempt.
core::Result<Model> modelDetails(const core::Context& ctx, const HubOptions& o,
                                 std::string_view repo) {
  auto hf = get(ctx, url(o.huggingFace, "/api/models/" + escapeRepoPath(repo)), o.detailsTimeout,
                kMaxDetailsBody);
  if (hf && hf->status == 200) {
    try {
      json body = parseAnswer(hf->body);
      std::string id = str(body, "id");
      if (validRepositoryID(id)) {
        // When safetensors or its total is missing, the nested lookup ends in 0 and the size
        // guessed from the name stands.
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
  auto ms = get(ctx, url(o.modelScope, "/openapi/v1/models/" + escapeRepoPath(repo)),
                o.detailsTimeout, kMaxDetailsBody);
  if (!ms)
    return core::fail(core::wrap(ms.error(), "failed to fetch model details from both hubs"));
  if (ms->status != 200) return core::fail(core::errorf("modelscope status {}", ms->status));
  // Declared outside the try block because the model is built after it.
  std::string id;
  double params = 0;
  try {
    json body = parseAnswer(ms->body);
    const json& data = field(body, "data");
    id = str(data, "id");
    params = num(data, "params");
  } catch (const json::exception&) {
    // The id may already be set when reading params throws; clearing it makes a half-read answer
    // end in the decode error below.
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

// Reports no errors: a request that fails or an answer that cannot be read just contributes fewer
// models. Each hub has its own set of seen ids, so a repository found on both is returned twice,
// once for each hub.
std::vector<Model> organizationModels(const core::Context& ctx, const HubOptions& o,
                                      const OrganizationSource& org, SkippedIDs& skipped) {
  std::vector<Model> out;
  if (!org.HuggingFaceOwner.empty()) {
    std::set<std::string> seen;
    for (auto tag : kPipelineTags) {
      auto r = get(ctx,
                   url(o.huggingFace, "/api/models",
                       {{"author", std::string(org.HuggingFaceOwner)},
                        {"limit", std::to_string(kOrganizationHuggingFaceEntries)},
                        {"pipeline_tag", std::string(tag)},
                        {"sort", "lastModified"}}),
                   o.organizationTimeout, listingBodyLimit(kOrganizationHuggingFaceEntries),
                   o.hfToken);
      if (!r || r->status != 200) continue;
      try {
        json list = parseAnswer(r->body);
        if (!list.is_array()) continue;
        size_t taken = 0;
        for (const auto& item : list) {
          if (taken == kMaxModelsPerListing) break;
          std::string id = str(item, "id");
          // The tag was part of the query, but each entry's own pipeline_tag has to agree as well;
          // an entry without one is skipped.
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
        // Models read before the bad entry are already in out and stay there; the next tag is
        // still asked for.
        continue;
      }
    }
  }
  if (!org.ModelScopeOwner.empty()) {
    auto r =
        get(ctx,
            url(o.modelScope, "/openapi/v1/models",
                {{"owner", std::string(org.ModelScopeOwner)},
                 {"page", "1"},
                 {"page_size", std::to_string(kOrganizationModelScopeEntries)}}),
            o.organizationTimeout, listingBodyLimit(kOrganizationModelScopeEntries),
            o.modelScopeToken);
    if (r && r->status == 200) {
      try {
        json body = parseAnswer(r->body);
        const json& models = field(field(body, "data"), "models");
        std::set<std::string> seen;
        // Collected apart from out and appended after the whole list has been read, so an entry
        // that throws discards this hub's models and leaves the Hugging Face ones untouched.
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
            // The display name is free text from the hub, so its control characters are escaped
            // before it is stored. The family is then guessed again, from the name that will be
            // shown.
            if (!display.empty()) m.Name = core::escapeControl(display);
            m.Family = guessedModelFamily(m.Name);
            m.Publisher = std::string(org.Name);
            m.ModelScopeID = id;
            // Models from an owner marked as a mirror are listed, but not as official.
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

}  // namespace detail

// Both hub endpoints lose their trailing slashes here, while the results service URL is copied
// unchanged. Options not assigned, such as the timeouts, keep the defaults of HubOptions.
HubOptions HubOptions::fromSettings(const settings::Settings& s) {
  HubOptions o;
  o.huggingFace = detail::trimSlash(s.huggingFaceEndpoint);
  o.modelScope = detail::trimSlash(s.modelScopeEndpoint);
  o.resultsService = s.resultsServiceURL;
  o.hfToken = s.huggingFaceToken;
  o.modelScopeToken = s.modelScopeToken;
  return o;
}

// Tries Hugging Face, then ModelScope, and returns the first match. An error from the first hub
// does not end the search; it is kept as text and appears in the final message if the second hub
// has no match either.
core::Result<Model> DiscoverHubModel(const core::Context& ctx, std::string_view rawName,
                                     const HubOptions& o) {
  std::string name = core::trim(rawName);
  if (name.empty()) return core::fail(core::Error("model name is required"));
  std::string key = normalizeModelName(name);

  std::string hfText = "not found";
  auto hf = detail::searchHuggingFace(ctx, o, name, key);
  // Three outcomes are told apart: an error, an empty string for no match, and an id, which
  // returns at once without asking ModelScope.
  if (!hf) {
    hfText = hf.error().message();
  } else if (!hf->empty()) {
    return detail::discoveredModel(*hf, false);
  }
  std::string msText = "not found";
  auto ms = detail::searchModelScope(ctx, o, name, key);
  if (!ms) {
    msText = ms.error().message();
  } else if (!ms->empty()) {
    return detail::discoveredModel(*ms, true);
  }
  // The name and both hub texts come from outside the program, so they are quoted or escaped
  // before they become part of a message.
  return core::fail(core::errorf("no exact model match for {} (Hugging Face: {}; ModelScope: {})",
                                 core::quote(name), core::escapeControl(hfText),
                                 core::escapeControl(msText)));
}

// Splits at the first slash and checks both sides. A second slash is refused because it falls in
// the right-hand part, where it is not an allowed character: "a/b/c" fails on "b/c". With no
// leading dot or dash allowed, a part cannot be ".." or look like a command-line option.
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

}  // namespace korvanta::models
