/*
 * Tests the model lookup and registry refresh against fake Hugging Face, ModelScope and results
 * services. The first tests follow one name from the hub search to the entry built when no hub
 * knows it, then come the community list and the two merge functions on plain values. The
 * RegistryRefresh fixture finally runs the whole update and reads the written file back. Handlers
 * record requests in a Seen, so the tests also pin the query text, the order of searches and which
 * requests carry a token.
 */
#include "models/hub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "core/files.h"
#include "hub_replies.h"
#include "models/model.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::models {

// gtest finds this by argument-dependent lookup, so it must be declared in Model's own namespace
// and outside the anonymous one, where it would name a different function. It makes a failed
// comparison of two models print their fields.
void PrintTo(const Model& m, std::ostream* os);  // registry_test.cpp

namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using korvanta::testing::closedPortURL;
using korvanta::testing::FakeService;
using korvanta::testing::TempDir;

using hubtest::bg;
using hubtest::reply;

// Both tokens contain the word "secret", so a single search for it shows whether either one leaked
// into a message.
HubOptions hubs(const std::string& hf, const std::string& ms) {
  HubOptions o;
  o.huggingFace = hf;
  o.modelScope = ms;
  o.hfToken = "hf-secret";
  o.modelScopeToken = "ms-secret";
  return o;
}

// Wraps zero or more comma-separated model objects in ModelScope's answer envelope; an empty
// argument gives a valid answer without models.
std::string modelScopeList(const std::string& models) {
  return R"({"success":true,"data":{"models":[)" + models + "]}}";
}

// Requests a fake hub saw: target (path and raw query) and Authorization header.
struct Seen {
  // Guards `requests`, which handlers append to while the test body reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> requests;
  void add(const HttpRequest& req) {
    std::lock_guard lock(mu);
    requests.emplace_back(req.target, req.header("Authorization"));
  }
  // Returns a copy, so the caller can loop over it without holding the lock while further requests
  // arrive.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// Holds handlers until the test ends, playing a hub that never answers.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers both a spurious wake-up and a gate opened before the handler got here.
    // The 20 seconds only bound a stuck test; they are far above the client timeout used with it.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
  }
  // `open` is set under the lock, so a waiter cannot check it, miss the change and then sleep
  // through the notification.
  ~Gate() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(DiscoverHubModel, MatchesTheNormalizedNameOnHuggingFace) {
  FakeService hf, ms;
  Seen hfSeen, msSeen;
  hf.onGet("/api/models", [&](const HttpRequest& req, HttpResponse& res) {
    hfSeen.add(req);
    // "-Base" comes first but is not an exact match. The second and third both match "qwen3 8b"
    // once case, blanks and dashes are evened out, and the earlier one wins.
    reply(res, R"([{"id":"Qwen/Qwen3-8B-Base"},{"id":"Qwen/Qwen3-8B"},{"id":"x/qwen3-8b"}])");
  });
  ms.onGet("/openapi/v1/models", [&](const HttpRequest& req, HttpResponse& res) {
    msSeen.add(req);
    reply(res, modelScopeList(""));
  });
  auto m = DiscoverHubModel(bg, " qwen3 8b ", hubs(hf.url(), ms.url()));
  ASSERT_TRUE(m) << m.error().message();
  // The id is the repository name in lower case with the slash turned into a dash.
  EXPECT_EQ(m->ID, "qwen-qwen3-8b");
  EXPECT_EQ(m->Name, "Qwen3-8B");
  EXPECT_EQ(m->Publisher, "Qwen");
  EXPECT_EQ(m->Family, "custom");
  EXPECT_EQ(m->HFRepo, "Qwen/Qwen3-8B");
  EXPECT_EQ(m->ModelScopeID, "");
  EXPECT_EQ(m->OpenRouterID, "");
  // The reply holds nothing but ids, so the 8 comes from "8B" in the name and the context length
  // below is a default.
  EXPECT_DOUBLE_EQ(m->ParamsB, 8);
  EXPECT_EQ(m->ContextLen, 32768);
  EXPECT_TRUE(m->Official && m->Enabled);
  ASSERT_EQ(hfSeen.all().size(), 1u);
  // The outer blanks are trimmed before the search, and the inner one is sent as a plus sign.
  EXPECT_EQ(hfSeen.all()[0].first, "/api/models?limit=20&search=qwen3+8b");
  EXPECT_EQ(hfSeen.all()[0].second, "Bearer hf-secret");
  // ModelScope is a fallback, not a second opinion: after a match on Hugging Face it gets no
  // request.
  EXPECT_TRUE(msSeen.all().empty());
}

TEST(DiscoverHubModel, FallsBackToModelScopeWhenHuggingFaceIsDown) {
  FakeService ms;
  Seen msSeen;
  ms.onGet("/openapi/v1/models", [&](const HttpRequest& req, HttpResponse& res) {
    msSeen.add(req);
    reply(res, modelScopeList(R"({"id":"Qwen/Qwen3-8B","display_name":"Qwen3-8B"})"));
  });
  // Nothing listens at closedPortURL(), so Hugging Face fails at the connection instead of
  // answering with an empty list.
  auto m = DiscoverHubModel(bg, "Qwen3-8B", hubs(closedPortURL(), ms.url()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ModelScopeID, "Qwen/Qwen3-8B");
  EXPECT_EQ(m->HFRepo, "");
  EXPECT_EQ(m->ID, "qwen-qwen3-8b");
  ASSERT_EQ(msSeen.all().size(), 1u);
  EXPECT_EQ(msSeen.all()[0].first, "/openapi/v1/models?page=1&search=Qwen3-8B&size=100");
  // Each hub gets its own token, never the other's, even when it is standing in for it.
  EXPECT_EQ(msSeen.all()[0].second, "Bearer ms-secret");
}

TEST(DiscoverHubModel, ReportsWhatEachHubAnswered) {
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, HttpResponse&)> hf, ms;
    std::vector<std::string> wants;
  };
  // The case table is built once but each round has its own gate. The handler captures this
  // pointer by reference and so waits on the gate of the current round.
  Gate* gate = nullptr;
  const Case cases[] = {
      {"no match anywhere",
       [](auto&, auto& res) { reply(res, R"([{"id":"o/other"}])"); },
       [](auto&, auto& res) { reply(res, modelScopeList(R"({"id":"o/else"})")); },
       {"no exact model match for \"wanted\" (Hugging Face: not found; ModelScope: not found)"}},
      {"error status and not JSON",
       [](auto&, auto& res) { res.status = 503; },
       [](auto&, auto& res) { reply(res, "<html>busy</html>"); },
       {"(Hugging Face: HTTP 503 Service Unavailable; ModelScope: ", "parse"}},
      {"no answer in time",
       [&](auto&, auto& res) {
         gate->wait();
         reply(res, "[]");
       },
       [](auto&, auto& res) { reply(res, modelScopeList("")); },
       {"Client.Timeout exceeded", "; ModelScope: not found)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService hf, ms;
    Gate held;  // released before the servers stop
    gate = &held;
    hf.onGet("/api/models", c.hf);
    ms.onGet("/openapi/v1/models", c.ms);
    auto opts = hubs(hf.url(), ms.url());
    // Short enough to keep the test quick, yet it must stay well below the 20 seconds of
    // Gate::wait, or the held handler would answer first.
    opts.discoveryTimeout = std::chrono::milliseconds(300);
    auto m = DiscoverHubModel(bg, "wanted", opts);
    ASSERT_FALSE(m);
    // The expected texts are fragments because the parser's wording is not fixed here. In the
    // timeout case the second one proves that ModelScope was still asked after Hugging Face gave
    // no answer.
    for (const auto& w : c.wants) {
      EXPECT_NE(m.error().message().find(w), std::string::npos) << m.error().message();
    }
    EXPECT_EQ(m.error().message().find("secret"), std::string::npos);
  }
  // A name of blanks is refused with its own message; trying the closed ports would have produced
  // the combined hub error instead.
  EXPECT_EQ(DiscoverHubModel(bg, "  ", hubs(closedPortURL(), closedPortURL())).error().message(),
            "model name is required");
}

TEST(ResolveOrDiscoverModel, BuildsAnEntryFromTheNameWhenNoHubKnowsIt) {
  struct Case {
    std::string name, source;
    std::string id, publisher, modelScopeID;
    double params;
  };
  // A name without an owner gets one if it hints at a family, as "llama" does with meta-llama;
  // otherwise it stays bare and the publisher is "Custom". "9x" is no size, so the parameter count
  // falls back to 7, while "13b" gives 13. The source is matched regardless of case and only
  // "ModelScope" fills ModelScopeID.
  const Case cases[] = {
      {"llama-9x", "huggingface", "meta-llama/llama-9x", "meta-llama", "", 7},
      {"foo/bar-13b", "local", "foo/bar-13b", "foo", "", 13},
      {"foo/bar-13b", "ModelScope", "foo/bar-13b", "foo", "foo/bar-13b", 13},
      {"zzz-2b", "", "zzz-2b", "Custom", "", 2},
  };
  auto opts = hubs(closedPortURL(), closedPortURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.source);
    Model m = ResolveOrDiscoverModel(bg, {}, c.name, c.source, opts);
    EXPECT_EQ(m.ID, c.id);
    // The Hugging Face repository is filled in for every source, ModelScope included.
    EXPECT_EQ(m.HFRepo, c.id);
    EXPECT_EQ(m.Publisher, c.publisher);
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so substr yields the whole
    // name.
    EXPECT_EQ(m.Name, c.name.substr(c.name.rfind('/') + 1));
    EXPECT_EQ(m.ModelScopeID, c.modelScopeID);
    EXPECT_EQ(m.Family, "custom");
    EXPECT_FALSE(m.Official);
    EXPECT_TRUE(m.Enabled);
    EXPECT_DOUBLE_EQ(m.ParamsB, c.params);
    EXPECT_EQ(m.ContextLen, 32768);
  }
  // A blank name gives a default-constructed Model rather than an error, so callers have to
  // recognize the empty result themselves.
  EXPECT_EQ(ResolveOrDiscoverModel(bg, {}, " ", "", opts), Model{});
}

TEST(ResolveOrDiscoverModel, TriesHintedOwnersFirstThenEveryDefaultOwnerOnce) {
  FakeService hf;
  Seen seen;
  hf.onGet("/api/models", [&](const HttpRequest& req, HttpResponse& res) {
    seen.add(req);
    // param() gives the decoded value with a real slash, whereas the targets recorded in `seen`
    // keep the raw %2F.
    if (req.param("search") == "facebook/llama-9x") {
      reply(res, R"([{"id":"facebook/Llama-9X"}])");
    } else {
      reply(res, "[]");
    }
  });
  auto opts = hubs(hf.url(), closedPortURL());

  Model found = ResolveOrDiscoverModel(bg, {}, "llama-9x", "", opts);
  EXPECT_EQ(found.HFRepo, "facebook/Llama-9X");
  EXPECT_TRUE(found.Official);
  std::vector<std::string> searched;
  for (const auto& [target, auth] : seen.all()) searched.push_back(target);
  // The bare name is searched first, then the owners suggested by "llama" in order. The search
  // stops at the first match, so no further owner is tried after facebook.
  EXPECT_EQ(searched,
            (std::vector<std::string>{"/api/models?limit=20&search=llama-9x",
                                      "/api/models?limit=20&search=meta-llama%2Fllama-9x",
                                      "/api/models?limit=20&search=facebook%2Fllama-9x"}));

  size_t before = seen.all().size();
  Model built = ResolveOrDiscoverModel(bg, {}, "nothing", "", opts);
  EXPECT_EQ(built.Publisher, "Custom");
  // "nothing" hints at no owner, so the whole default list is tried: the bare name plus fourteen
  // owners make 15. An owner searched twice, or one added to the defaults, changes this number.
  EXPECT_EQ(seen.all().size() - before, 15u);

  // A registry entry needs no hub at all.
  before = seen.all().size();
  Model listed;
  listed.ID = "mine";
  listed.HFRepo = "me/Mine";
  listed.Enabled = true;
  // The argument differs from the stored repository only in case, so this also shows that the
  // registry lookup ignores case.
  EXPECT_EQ(ResolveOrDiscoverModel(bg, {listed}, "ME/mine", "", opts).ID, "mine");
  EXPECT_EQ(seen.all().size(), before);
}

TEST(FetchUnofficialModels, ReadsTheCommunityListOncePerReference) {
  FakeService svc;
  Seen seen;
  svc.onGet("/api/v1/leaderboards/vlm", [&](const HttpRequest& req, HttpResponse& res) {
    seen.add(req);
    // Each entry stands for one rule: a count of 0 means unknown, an entry without any reference
    // is dropped, a repeated reference keeps its first entry, huggingFaceRepo steps in for an
    // empty sourceRef, and a null source counts as Hugging Face.
    reply(res, R"({"content":[
      {"modelName":"A","modelSource":"huggingface","sourceRef":"u/a-3b","contextLength":4096,
       "parameterCountBillions":0},
      {"modelName":"No ref","sourceRef":"","huggingFaceRepo":""},
      {"modelName":"A again","sourceRef":"u/a-3b"},
      {"modelName":"B","modelSource":"ModelScope","sourceRef":"","huggingFaceRepo":"u/b",
       "contextLength":8192,"parameterCountBillions":1.5},
      {"modelName":"C","modelSource":null,"huggingFaceRepo":"u/c"}
    ]})");
  });
  // The extra slash must not double up in the request path, which the target check below would
  // show.
  auto list = FetchUnofficialModels(bg, svc.url() + "/", hubs("", ""));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(seen.all()[0].first, "/api/v1/leaderboards/vlm?size=200");
  // The options carry both hub tokens, yet the results service must receive neither.
  EXPECT_EQ(seen.all()[0].second, "");

  const Model& a = (*list)[0];
  EXPECT_EQ(a.ID, "u/a-3b");
  EXPECT_EQ(a.Name, "A");
  EXPECT_EQ(a.Publisher, "Community");
  EXPECT_EQ(a.Family, "custom");
  EXPECT_FALSE(a.Official);
  EXPECT_TRUE(a.Enabled);
  // The listed count was 0, so the 3 is read from "3b" in the reference.
  EXPECT_DOUBLE_EQ(a.ParamsB, 3);
  EXPECT_EQ(a.ContextLen, 4096);
  EXPECT_EQ(a.HFRepo, "u/a-3b");
  EXPECT_EQ(a.ModelScopeID, "");

  const Model& b = (*list)[1];
  EXPECT_EQ(b.ID, "u/b");
  // The source decides which field receives the reference: it is u/b from ModelScope here, and
  // HFRepo stays empty even though the value came from the huggingFaceRepo field.
  EXPECT_EQ(b.ModelScopeID, "u/b");
  EXPECT_EQ(b.HFRepo, "");
  EXPECT_DOUBLE_EQ(b.ParamsB, 1.5);
  EXPECT_EQ((*list)[2].HFRepo, "u/c");
}

TEST(FetchUnofficialModels, ContextLengthsAnIntCannotHoldMakeTheEntryInvalid) {
  struct Case {
    std::string value;
    std::optional<int> want;  // nullopt: the entry is left out
  } cases[] = {
      {"32768", 32768},
      {"null", 0},
      {"131072", 131072},
      // Fits an int, but no model has such a context: out of range.
      {"2147483647", std::nullopt},
      {"1e12", std::nullopt},
      {"2147483648", std::nullopt},
      {"-1e300", std::nullopt},
      {"4096.5", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FakeService svc;
    // The value is pasted in as raw JSON so that the parser sees the exact spelling, such as 1e12
    // or 4096.5. Both entries share one reference, so the name in the result tells which of them
    // was taken.
    std::string body = R"({"content":[{"modelName":"Big","sourceRef":"u/big","contextLength":)" +
                       c.value +
                       R"(},{"modelName":"Next","sourceRef":"u/big","contextLength":8}]})";
    svc.onGet("/api/v1/leaderboards/vlm",
              [&](const HttpRequest&, HttpResponse& res) { reply(res, body); });
    auto list = FetchUnofficialModels(bg, svc.url(), hubs("", ""));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    // An invalid entry does not hide a later valid one with the same reference.
    EXPECT_EQ((*list)[0].Name, c.want ? "Big" : "Next");
    // 8 is the length given for "Next", the entry expected when "Big" is left out.
    EXPECT_EQ((*list)[0].ContextLen, c.want.value_or(8));
  }
}

TEST(FetchUnofficialModels, FailsOnBadAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  };
  // A modelName of the wrong type fails the entire list, in contrast to a number out of range,
  // which only costs its own entry.
  const Case cases[] = {
      {"status", 502, "{}", "status code 502"},
      {"not JSON", 200, "<html>", "parse"},
      {"wrong shape", 200, R"({"content":[{"modelName":7,"sourceRef":"x"}]})", "type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.onGet("/api/v1/leaderboards/vlm", [&](const HttpRequest&, HttpResponse& res) {
      res.status = c.status;
      reply(res, c.body);
    });
    auto list = FetchUnofficialModels(bg, svc.url(), hubs("", ""));
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message().find(c.want), std::string::npos) << list.error().message();
  }
}

// The mirror has its own owner and an extra "Meta-" in the name, and still must be recognized as
// the same model. It is passed first to show that the id, name and repository come from the
// original whatever the order.
TEST(MergeOrganizationModels, JoinsTheLlamaMirrorWithTheOriginal) {
  Model mirror;
  mirror.ID = "llm-research-meta-llama-3.1-8b-instruct";
  mirror.Name = "Meta-Llama-3.1-8B-Instruct";
  mirror.Publisher = "Meta Llama";
  mirror.ModelScopeID = "LLM-Research/Meta-Llama-3.1-8B-Instruct";
  mirror.Enabled = true;
  Model original;
  original.ID = "meta-llama-llama-3.1-8b-instruct";
  original.Name = "Llama-3.1-8B-Instruct";
  original.Publisher = "Meta Llama";
  original.HFRepo = "meta-llama/Llama-3.1-8B-Instruct";
  original.OpenRouterID = "meta-llama/llama-3.1-8b-instruct";
  original.ParamsB = 8;
  original.Official = true;
  // Equal to the original in everything but the publisher, which is enough to keep it apart.
  Model other = original;
  other.Publisher = "Other";

  auto merged = mergeOrganizationModels({mirror, original, other});
  ASSERT_EQ(merged.size(), 2u);
  const Model& m = merged[0];
  EXPECT_EQ(m.ID, "meta-llama-llama-3.1-8b-instruct");
  EXPECT_EQ(m.Name, "Llama-3.1-8B-Instruct");
  EXPECT_EQ(m.HFRepo, "meta-llama/Llama-3.1-8B-Instruct");
  EXPECT_EQ(m.ModelScopeID, "LLM-Research/Meta-Llama-3.1-8B-Instruct");
  EXPECT_EQ(m.OpenRouterID, "meta-llama/llama-3.1-8b-instruct");
  EXPECT_DOUBLE_EQ(m.ParamsB, 8);
  // Official is set on the original and Enabled on the mirror; the joined entry carries both.
  EXPECT_TRUE(m.Official && m.Enabled);
  EXPECT_EQ(merged[1].Publisher, "Other");
}

// What the user wrote wins over the hub. The name, the size of 9 and the disabled state all differ
// from the hub's values and must survive, while the empty ModelScope id, family and context length
// are filled in.
TEST(MergeDiscoveredModels, OnlyFillsGapsOfKnownEntries) {
  Model mine;
  mine.ID = "x";
  mine.Name = "Mine";
  mine.HFRepo = "o/x";
  mine.ParamsB = 9;
  mine.Enabled = false;
  Model hub;
  hub.ID = "x";
  hub.Name = "Hub";
  hub.HFRepo = "o/X";
  hub.ModelScopeID = "m/x";
  hub.Family = "qwen";
  hub.ParamsB = 8;
  hub.ContextLen = 4096;
  hub.Official = hub.Enabled = true;
  hub.Architecture = "dense";
  Model fresh;
  fresh.ID = "y";

  auto merged = mergeDiscoveredModels({mine}, {hub, fresh});
  ASSERT_EQ(merged.size(), 2u);
  // Built from `mine`, so whatever is not listed below must stay as it was. That includes
  // Architecture: the hub offers "dense", but it is not carried over.
  Model want = mine;
  want.ModelScopeID = "m/x";
  want.Family = "qwen";
  want.ContextLen = 4096;
  EXPECT_EQ(merged[0], want);
  // An entry that matches nothing known is appended unchanged, after the existing ones.
  EXPECT_EQ(merged[1], fresh);
}

TEST(HubOptions, ComeFromTheSettings) {
  settings::Settings s;
  HubOptions d = HubOptions::fromSettings(s);
  EXPECT_EQ(d.huggingFace, "https://huggingface.co");
  EXPECT_EQ(d.modelScope, "https://modelscope.cn");
  EXPECT_EQ(d.resultsService, "https://korvanta.ai");
  EXPECT_EQ(d.hfToken, "");
  EXPECT_EQ(d.modelScopeToken, "");

  // Endpoints are joined with paths that begin with a slash, so trailing slashes have to go, two
  // of them as well as one.
  s.huggingFaceEndpoint = "http://127.0.0.1:9/hf//";
  s.modelScopeEndpoint = "http://127.0.0.1:9/ms/";
  s.resultsServiceURL = "http://127.0.0.1:9/results";
  s.huggingFaceToken = "hf-secret";
  s.modelScopeToken = "ms-secret";
  HubOptions o = HubOptions::fromSettings(s);
  EXPECT_EQ(o.huggingFace, "http://127.0.0.1:9/hf");
  EXPECT_EQ(o.modelScope, "http://127.0.0.1:9/ms");
  EXPECT_EQ(o.resultsService, "http://127.0.0.1:9/results");
  EXPECT_EQ(o.hfToken, "hf-secret");
  EXPECT_EQ(o.modelScopeToken, "ms-secret");
  // Timeouts are not taken from these settings and keep the default of HubOptions.
  EXPECT_EQ(o.detailsTimeout, HubOptions{}.detailsTimeout);
}

// A registry refresh against fake hubs and a temporary application directory.
class RegistryRefresh : public ::testing::Test {
 protected:
  // Sends the refresh to the temporary directory, so that no test touches a real registry.
  void SetUp() override { settings_.korvantaHome = home_.path(); }
  std::string file() const { return home_.join("models.yaml"); }
  std::string refresh() {
    std::ostringstream err;
    UpdateRegistryFromHubs(bg, err, hubs(hf_.url(), ms_.url()), settings_);
    return err.str();
  }
  std::vector<Model> stored() {
    auto text = core::readFile(file());
    EXPECT_TRUE(text);
    auto reg = LoadRegistry(text.value_or(""));
    EXPECT_TRUE(reg) << reg.error().message();
    return reg ? reg->Models : std::vector<Model>{};
  }
  // Returns a pointer into `models`, or null if no entry has the id. The vector has to outlive the
  // pointer, so keep the result of stored() in a variable instead of passing the call directly.
  static const Model* find(const std::vector<Model>& models, std::string_view id) {
    for (const auto& m : models) {
      if (m.ID == id) return &m;
    }
    return nullptr;
  }

  TempDir home_;
  settings::Settings settings_;
  FakeService hf_, ms_;
  Seen hfSeen_;
};

TEST_F(RegistryRefresh, AddsHubModelsAndKeepsUserEdits) {
  hf_.onGet("/api/models", [&](const HttpRequest& req, HttpResponse& res) {
    hfSeen_.add(req);
    std::string tag = req.param("pipeline_tag");
    // Sorting by downloads marks the popular listings. Fresh-3B appears in both of them and must
    // lead to one entry, and the empty id must be passed over.
    if (req.param("sort") == "downloads") {
      reply(res, tag == "text-generation"
                     ? R"([{"id":"Qwen/Qwen3-8B"},{"id":"newco/Fresh-3B"},{"id":""}])"
                     : R"([{"id":"newco/Fresh-3B"},{"id":"vis/Eye-2B"}])");
    } else if (req.param("author") == "meta-llama" && tag == "text-generation") {
      // The second model is returned for the text-generation query but carries another pipeline
      // tag, so it must not be stored.
      reply(res, R"([{"id":"meta-llama/Llama-3.1-8B-Instruct","pipeline_tag":"text-generation"},
                     {"id":"meta-llama/Seen-Elsewhere-1B","pipeline_tag":"image-text-to-text"}])");
    } else {
      reply(res, "[]");
    }
  });
  // Serves the details of single models. Every major model but one gets a 404 here and again from
  // ModelScope, which is why the warning checked below names ModelScope's status.
  hf_.onGet(R"(/api/models/(.+))", [&](const HttpRequest& req, HttpResponse& res) {
    if (req.matches[1] == "Qwen/Qwen3-32B") {
      reply(res, R"({"id":"Qwen/Qwen3-32B","safetensors":{"total":32800000000}})");
    } else {
      res.status = 404;
    }
  });
  ms_.onGet("/openapi/v1/models", [&](const HttpRequest& req, HttpResponse& res) {
    if (req.param("owner") == "LLM-Research") {
      reply(res, modelScopeList(
                     R"({"id":"LLM-Research/Meta-Llama-3.1-8B-Instruct",
                         "display_name":"Meta-Llama-3.1-8B-Instruct","tasks":["text-generation"]},
                        {"id":"LLM-Research/Speech","tasks":["auto-speech-recognition"]})"));
    } else {
      reply(res, modelScopeList(""));
    }
  });
  ms_.onGet(R"(/openapi/v1/models/(.+))",
            [](const HttpRequest&, HttpResponse& res) { res.status = 404; });

  Model edited;
  edited.ID = "qwen-qwen3-8b";
  edited.Name = "My Qwen";
  edited.Publisher = "me";
  edited.Family = "qwen";
  edited.HFRepo = "Qwen/Qwen3-8B";
  edited.ModelScopeID = "Qwen/Qwen3-8B";
  edited.OpenRouterID = "mine/qwen";
  edited.ParamsB = 9;
  edited.ContextLen = 4096;
  edited.Official = true;
  edited.Enabled = false;
  // With a registry already in place, the refresh works on this one entry. Every field the merge
  // could fill is set, so it has to come out unchanged.
  ASSERT_TRUE(writeRegistryAtomic(file(), {edited}));

  std::string log = refresh();
  EXPECT_TRUE(log.starts_with("[SYSTEM] Updating model registry from HuggingFace...\n")) << log;
  EXPECT_NE(log.find("[SYSTEM] Fetching missing major model: Qwen/Qwen3-32B...\n"),
            std::string::npos);
  EXPECT_NE(log.find("[SYSTEM] Warning: Failed to fetch major model microsoft/phi-4: "
                     "modelscope status 404\n"),
            std::string::npos);
  // This model is already known, so no details are requested for it.
  EXPECT_EQ(log.find("Fetching missing major model: Qwen/Qwen3-8B..."), std::string::npos);
  EXPECT_NE(log.find("[SYSTEM] Querying popular models from major organizations/owners...\n"),
            std::string::npos);
  EXPECT_TRUE(
      log.ends_with("[SYSTEM] Successfully updated model registry configs at " + file() + "\n"))
      << log;

  auto models = stored();
  ASSERT_FALSE(models.empty());
  // Beyond keeping its values, the user's entry also keeps its place at the front.
  EXPECT_EQ(models[0], edited);

  const Model* fresh = find(models, "newco-fresh-3b");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Publisher, "newco");
  EXPECT_EQ(fresh->HFRepo, "newco/Fresh-3B");
  EXPECT_EQ(fresh->OpenRouterID, "newco/fresh-3b");
  EXPECT_DOUBLE_EQ(fresh->ParamsB, 3);
  ASSERT_NE(find(models, "vis-eye-2b"), nullptr);

  const Model* major = find(models, "qwen-qwen3-32b");
  ASSERT_NE(major, nullptr);
  // The hub reported 32800000000 parameters, and 32800000000 / 1e9 = 32.8, more exact than the 32
  // in the name.
  EXPECT_DOUBLE_EQ(major->ParamsB, 32.8);

  const Model* llama = find(models, "meta-llama-llama-3.1-8b-instruct");
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->Publisher, "Meta Llama");
  // One entry with both ids: the Hugging Face original and its ModelScope mirror were joined, and
  // the mirror's own id is gone.
  EXPECT_EQ(llama->HFRepo, "meta-llama/Llama-3.1-8B-Instruct");
  EXPECT_EQ(llama->ModelScopeID, "LLM-Research/Meta-Llama-3.1-8B-Instruct");
  EXPECT_EQ(find(models, "llm-research-meta-llama-3.1-8b-instruct"), nullptr);
  EXPECT_EQ(find(models, "meta-llama-seen-elsewhere-1b"), nullptr);
  EXPECT_EQ(find(models, "llm-research-speech"), nullptr);

  // Tokens go only with the authenticated queries, and only to their own hub.
  for (const auto& [target, auth] : hfSeen_.all()) {
    SCOPED_TRACE(target);
    bool organization = target.find("author=") != std::string::npos;
    // The popular listings are fetched without a token; of the recorded queries only those with an
    // author carry one.
    EXPECT_EQ(auth, organization ? "Bearer hf-secret" : "");
  }

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read or write the registry file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory iterator leaves out "." and "..", so a count of 1 means the registry is the only
  // entry and no temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()), {}), 1);
}

TEST_F(RegistryRefresh, FallsBackToModelScopeAndStillWrites) {
  hf_.onGet("/api/models", [](const HttpRequest&, HttpResponse& res) { res.status = 500; });
  ms_.onGet("/openapi/v1/models", [](const HttpRequest& req, HttpResponse& res) {
    // In this setup page_size=100 is what sets the popular listing apart, so the per-organization
    // queries fall through to the empty answer.
    if (req.param("page_size") == "100") {
      reply(res, modelScopeList(R"({"id":"ms/Only-4B","tasks":["text-generation"],
                                    "params":4500000000},
                                   {"id":"ms/Audio-1B","tasks":["text-to-speech"]})"));
    } else {
      reply(res, modelScopeList(""));
    }
  });

  std::string log = refresh();
  EXPECT_NE(log.find("[SYSTEM] Warning: HuggingFace list failed: status 500. Falling back to "
                     "ModelScope...\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ModelScope list failed"), std::string::npos);
  auto models = stored();
  EXPECT_EQ(models.size(), 189u);  // the built-in copy, created on the way, plus one
  const Model* only = find(models, "ms-only-4b");
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->ModelScopeID, "ms/Only-4B");
  EXPECT_EQ(only->HFRepo, "");
  // 4500000000 / 1e9 = 4.5; the name alone would have given 4.
  EXPECT_DOUBLE_EQ(only->ParamsB, 4.5);
  EXPECT_EQ(find(models, "ms-audio-1b"), nullptr);
}

TEST_F(RegistryRefresh, WarnsAndLeavesABrokenRegistryAlone) {
  hf_.onGet("/api/models", [](const HttpRequest&, HttpResponse& res) { res.status = 500; });
  ms_.onGet("/openapi/v1/models",
            [](const HttpRequest&, HttpResponse& res) { reply(res, "not json"); });
  // Valid YAML, but the entry names no repository, so it is the loader's check that fails and not
  // the parser.
  const std::string broken = "models:\n  - id: a\n";
  ASSERT_TRUE(core::writeFileAtomic(file(), broken));

  std::string log = refresh();
  EXPECT_NE(log.find("[SYSTEM] Warning: ModelScope list failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(". Continuing with per-organization discovery.\n"), std::string::npos);
  // The broken file is reported last, after the hub queries, and no success line may follow it.
  EXPECT_TRUE(
      log.ends_with("[SYSTEM] Warning: Failed to load model registry: model \"a\" "
                    "requires hf_repo or modelscope_id\n"))
      << log;
  // Compared byte for byte: after a failed load nothing is written, so the user can still repair
  // the file by hand.
  EXPECT_EQ(*core::readFile(file()), broken);
}

}  // namespace
}  // namespace korvanta::models
