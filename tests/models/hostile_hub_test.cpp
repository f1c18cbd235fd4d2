// Hubs and the results service answering as an attacker would: ids that are
// shell words, options or terminal escapes, listings of a hundred thousand
// models, answers nested to the bottom of the stack, and community numbers no
// model has.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/files.h"
#include "core/strings.h"
#include "hub_replies.h"
#include "models/hub.h"
#include "models/hub_internal.h"
#include "models/model.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::models {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using korvanta::testing::FakeService;
using korvanta::testing::TempDir;

using hubtest::bg;
using hubtest::reply;

// Leaves both token fields at their defaults, since these tests look only at what the hubs answer.
HubOptions tokenlessHubs(const std::string& hf, const std::string& ms) {
  HubOptions o;
  o.huggingFace = hf;
  o.modelScope = ms;
  return o;
}

// True if the text holds an ASCII control byte, DEL included.
bool hasControl(std::string_view s) {
  // The bytes are read as unsigned because plain char may be signed: 0xC3, the first byte of a
  // UTF-8 "é", would then be -61, fall below 0x20 and be taken for a control character.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Pins the rule for ids from both sides. Each part may be up to 96 characters long, so 96 + 96
// passes and 97 on either side fails. Dots, dashes and underscores are fine inside a part, but a
// part may not begin with a dash or a dot, which also rules out "..". Blanks, shell characters,
// control bytes and non-ASCII bytes are refused.
TEST(ValidRepositoryID, TakesOnlyOwnerSlashName) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"Qwen/Qwen3-8B", true},
      {"01-ai/Yi_1.5.gguf", true},
      {"a/b", true},
      {"", false},
      {"noslash", false},
      {"a/b/c", false},
      {"/b", false},
      {"a/", false},
      {"--local-dir=/x", false},
      {"-o/name", false},
      {"owner/-name", false},
      {".hidden/name", false},
      {"owner/..", false},
      {"evil-x`id`;rm -rf ~/m", false},
      {"evil-$(touch x)/m", false},
      {"o/m\n[SYSTEM] fake line", false},
      {"o/m\x1b[2J", false},
      {"o/m\xc2\x9b", false},
      {"o/na me", false},
      {std::string(96, 'o') + "/" + std::string(96, 'n'), true},
      {std::string(97, 'o') + "/n", false},
      {"o/" + std::string(97, 'n'), false},
  };
  for (const auto& c : cases) {
    // The ids are quoted for the trace because some hold newlines and escape bytes, which would
    // otherwise garble the test output.
    SCOPED_TRACE(core::quote(c.id));
    EXPECT_EQ(validRepositoryID(c.id), c.ok);
  }
}

// Runs a whole registry refresh against two fake hubs, with a temporary directory as the
// application home. A test registers its routes on hf_ and ms_, calls refresh() for the log, and
// then stored() for what ended up on disk.
class HostileRefresh : public ::testing::Test {
 protected:
  void SetUp() override { settings_.korvantaHome = home_.path(); }
  // Returns everything the refresh logged; a test judges success by that text and by the stored
  // file.
  std::string refresh() {
    std::ostringstream err;
    UpdateRegistryFromHubs(bg, err, tokenlessHubs(hf_.url(), ms_.url()), settings_);
    return err.str();
  }
  // Reads the registry back through LoadRegistry, so the file must also pass the loader's own
  // checks. It uses EXPECT and falls back to an empty list because gtest's ASSERT macros need a
  // function returning void.
  std::vector<Model> stored() {
    auto text = core::readFile(home_.join("models.yaml"));
    EXPECT_TRUE(text);
    auto reg = LoadRegistry(text.value_or(""));
    EXPECT_TRUE(reg) << reg.error().message();
    return reg ? reg->Models : std::vector<Model>{};
  }

  TempDir home_;
  settings::Settings settings_;
  FakeService hf_, ms_;
};

TEST_F(HostileRefresh, SkipsIdsThatAreNotOwnerSlashName) {
  hf_.onGet("/api/models", [](const HttpRequest& req, HttpResponse& res) {
    // Only one of the listing queries gets the bad ids; if the others repeated them, the count of
    // 4 in the warning would no longer be tied to this one list.
    if (req.param("sort") != "downloads" || req.param("pipeline_tag") != "text-generation") {
      return reply(res, "[]");
    }
    reply(res, R"([{"id":"--local-dir=/x"},{"id":"evil-x`id`;rm -rf ~/m"},
                   {"id":"evil-$(touch pwned)/m"},{"id":"o/m\n[SYSTEM] fake line\u001b[2J"},
                   {"id":"good/Model-1B"}])");
  });
  ms_.onGet("/openapi/v1/models", [](const HttpRequest& req, HttpResponse& res) {
    // The id is valid here but the display name carries a terminal sequence, so this entry tests
    // the cleaning of names rather than the skipping of ids.
    reply(res, req.param("owner") == "Qwen"
                   ? R"({"data":{"models":[{"id":"Qwen/Q-2B","display_name":"Q\u001b]0;owned\u0007",
                                            "tasks":["text-generation"]}]}})"
                   : R"({"data":{"models":[]}})");
  });

  const std::string log = refresh();
  EXPECT_NE(log.find("[SYSTEM] Warning: skipped 4 hub model id(s) that are not of the form "
                     "owner/name: \"--local-dir=/x\", "),
            std::string::npos)
      << log;
  // The log carries the ids escaped: no forged line, no terminal sequence.
  EXPECT_EQ(log.find("\n[SYSTEM] fake line"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;

  bool good = false;
  for (const auto& m : stored()) {
    SCOPED_TRACE(m.ID);
    if (!m.HFRepo.empty()) {
      EXPECT_TRUE(validRepositoryID(m.HFRepo));
    }
    if (!m.ModelScopeID.empty()) {
      EXPECT_TRUE(validRepositoryID(m.ModelScopeID));
    }
    // The refresh must have dealt with the ESC and BEL bytes of the ModelScope display name before
    // storing it.
    EXPECT_FALSE(hasControl(m.Name));
    good |= m.HFRepo == "good/Model-1B";
  }
  // A valid id in the same listing as four bad ones must still be stored: bad entries are dropped
  // one by one, not together with their list.
  EXPECT_TRUE(good);
}

TEST_F(HostileRefresh, HugeListingsDoNotGrowTheRegistryWithoutBound) {
  // The popular listings name 1200 models each, every organization 150 of
  // its own: together far more than the registry may hold.
  hf_.onGet("/api/models", [](const HttpRequest& req, HttpResponse& res) {
    const std::string tag = req.param("pipeline_tag");
    // The author and the tag go into the owner name so that different queries give different ids.
    // The popular lists have no author and so become "ot" and "ov"; a query for Qwen text models
    // gives "oQwent".
    const std::string owner = "o" + req.param("author") + (tag == "text-generation" ? "t" : "v");
    std::string body = "[";
    const int count = req.param("author").empty() ? 1200 : 150;
    for (int i = 0; i < count; ++i) {
      body +=
          fmt::format(R"({}{{"id":"{}/m{}-1B","pipeline_tag":"{}"}})", i ? "," : "", owner, i, tag);
    }
    reply(res, body + "]");
  });
  ms_.onGet("/openapi/v1/models",
            [](const HttpRequest&, HttpResponse& res) { reply(res, R"({"data":{"models":[]}})"); });

  const std::string log = refresh();
  EXPECT_NE(log.find("were added to keep the registry at 5000 models"), std::string::npos) << log;
  const auto models = stored();
  // An exact count, because the listings offer more than enough: the registry must fill up to the
  // limit and stop there.
  EXPECT_EQ(models.size(), 5000u);
  // The popular listing gave at most 1000 of its 1200.
  size_t popular = 0;
  // The slash in "ot/" keeps the organizations' own entries, such as "oQwent/...", out of this
  // count.
  for (const auto& m : models) popular += m.HFRepo.starts_with("ot/") ? 1 : 0;
  EXPECT_EQ(popular, 1000u);
}

TEST_F(HostileRefresh, HubSizesNoModelHasAreNotTaken) {
  // Hugging Face's popular list fails, so ModelScope's, with its sizes, is used.
  hf_.onGet("/api/models", [](const HttpRequest& req, HttpResponse& res) {
    if (req.param("sort") == "downloads") res.status = 500;
    reply(res, "[]");
  });
  ms_.onGet("/openapi/v1/models", [](const HttpRequest& req, HttpResponse& res) {
    // The per-organization queries get nothing, so the sizes can only come from the popular list
    // below.
    if (!req.param("owner").empty()) return reply(res, R"({"data":{"models":[]}})");
    reply(res, R"({"data":{"models":[
      {"id":"big/Huge-7B","params":1e300,"tasks":["text-generation"]},
      {"id":"big/Past-7B","params":1.5e14,"tasks":["text-generation"]},
      {"id":"big/Neg-7B","params":-5e9,"tasks":["text-generation"]},
      {"id":"ok/Real-7B","params":8e9,"tasks":["text-generation"]}]}})");
  });
  refresh();
  // Keyed by ModelScope id. A model missing from the registry reads as 0 through operator[], so
  // the checks below also fail if an entry was dropped instead of corrected.
  std::map<std::string, double> params;
  for (const auto& m : stored()) params[m.ModelScopeID] = m.ParamsB;
  // The name's guess stands where the hub's number cannot be true.
  EXPECT_EQ(params["big/Huge-7B"], 7);
  // 1.5e14 parameters would be 150000 billion. It is finite and positive, so this case needs an
  // upper bound, not just a check for infinity or sign.
  EXPECT_EQ(params["big/Past-7B"], 7);
  EXPECT_EQ(params["big/Neg-7B"], 7);
  // The name says 7B and the hub 8e9, so 8 shows that a plausible number from the hub wins over
  // the guess from the name.
  EXPECT_EQ(params["ok/Real-7B"], 8);
}

// A listing is capped at what the number of entries it asked for can take,
// and of what arrives only the fields read are kept: megabytes of empty
// objects cost neither a refused answer below the cap nor a tree above it.
TEST(HostileHub, AnswersAreCappedAtWhatTheirRequestCanBe) {
  // Taken from the production code, so the two cases stay exactly at the limit and one byte past
  // it if the limit changes.
  const size_t cap = detail::listingBodyLimit(detail::kSearchHuggingFaceEntries);
  // Builds a valid JSON array of exactly `size` bytes: empty objects first, then the one real
  // model at the very end, so it is found only if the whole body is read. `size` must leave room
  // for the opening bracket and the last entry, or the subtraction for the padding wraps around.
  auto listing = [](size_t size) {
    const std::string last = R"({"id":"Qwen/Qwen3-8B","tags":["a","b"],"siblings":[{},{}]}])";
    std::string body = "[";
    while (body.size() + 3 + last.size() <= size) body += "{},";
    // The loop stops when another three-byte "{}," no longer fits, leaving 0 to 2 bytes, which
    // blanks fill without changing the JSON.
    body += std::string(size - body.size() - last.size(), ' ') + last;
    return body;
  };
  struct Case {
    std::string name;
    size_t size;
    bool found;
  } cases[] = {{"at the cap", cap, true}, {"one byte past", cap + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the services because the handler refers to it and may run for as long as
    // they exist.
    const std::string body = listing(c.size);
    ASSERT_EQ(body.size(), c.size);
    FakeService hf, ms;
    hf.onGet("/api/models", [&](const HttpRequest&, HttpResponse& res) { reply(res, body); });
    ms.onGet("/openapi/v1/models",
             [](const HttpRequest&, HttpResponse& res) { reply(res, R"({"data":{}})"); });
    auto found = DiscoverHubModel(bg, "qwen3-8b", tokenlessHubs(hf.url(), ms.url()));
    if (c.found) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->HFRepo, "Qwen/Qwen3-8B");
    } else {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().message().find("response body too large"), std::string::npos)
          << found.error().message();
    }
  }
}

// Compares the parsed tree, dumped back to text, with what should be left of the answer. Among
// list elements, numbers, nulls, nested arrays and objects with no wanted field vanish, while
// strings stay. Field names count by position: an "id" inside "cardData" or "meta" is dropped
// although "id" is wanted in a model entry. nlohmann's dump() writes object keys in sorted order,
// so the expected texts are written that way.
TEST(HostileHub, AnswerTreesHoldOnlyTheFieldsRead) {
  struct Case {
    std::string name;
    std::string body;
    std::string kept;
  } cases[] = {
      {"empty entries and other fields",
       R"([{},{"x":1},5,[1],null,{"id":"a/b","tags":["t"],"cardData":{"id":"c/d"}},"s"])",
       R"([{"id":"a/b"},"s"])"},
      {"nested readers' fields",
       R"({"data":{"models":[{"id":"a/b","tasks":[{"name":"text-generation","x":1},3],)"
       R"("downloads":9}],"total":3},"meta":{"id":"x"}})",
       R"({"data":{"models":[{"id":"a/b","tasks":[{"name":"text-generation"}]}],"total":3}})"},
      // A field of the wrong type is kept as it came, for the reader to refuse.
      {"wrong types stay", R"([{"id":5,"pipeline_tag":[1]}])", R"([{"id":5,"pipeline_tag":[]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parseAnswer(c.body).dump(), c.kept);
  }

  std::string many = "[";
  // The `<=` gives one string more than the bound allows.
  for (size_t i = 0; i <= detail::kMaxAnswerValues; ++i) many += R"("a",)";
  // Turns the last comma into the closing bracket, so the text is valid JSON and only its number
  // of values can be the reason for refusing it.
  many.back() = ']';
  try {
    detail::parseAnswer(many);
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "an answer past the value bound was taken";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("more than 16384 values"), std::string::npos) << e.what();
  }
}

TEST(HostileHub, DeepAnswersAreRefusedBeforeParsing) {
  // The brackets balance, so the text is well formed and its depth alone is at fault. A parser
  // that recursed once per level could exhaust the stack at 200000 levels.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  FakeService hf, ms, results;
  hf.onGet("/api/models", [&](const HttpRequest&, HttpResponse& res) { reply(res, deep); });
  ms.onGet("/openapi/v1/models", [&](const HttpRequest&, HttpResponse& res) { reply(res, deep); });
  results.onGet("/api/v1/leaderboards/vlm", [&](const HttpRequest&, HttpResponse& res) {
    // The deep part sits under "content", where this service puts its list, so the limit is shown
    // to apply below an outer object as well.
    reply(res, R"({"content":)" + deep + "}");
  });

  auto found = DiscoverHubModel(bg, "qwen3-8b", tokenlessHubs(hf.url(), ms.url()));
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("answer nested deeper than 64 levels"), std::string::npos)
      << found.error().message();

  auto community = FetchUnofficialModels(bg, results.url(), tokenlessHubs("", ""));
  ASSERT_FALSE(community);
  EXPECT_NE(community.error().message().find("answer nested deeper than 64 levels"),
            std::string::npos)
      << community.error().message();
}

// Of the eight entries two survive, one is dropped for its id and five for their numbers, and the
// warnings must report the two groups separately. A bad number costs the whole entry here, unlike
// in a refresh, where the guess from the name takes its place.
TEST(HostileHub, CommunityEntriesWithImpossibleNumbersAreSkipped) {
  FakeService results;
  results.onGet("/api/v1/leaderboards/vlm", [](const HttpRequest&, HttpResponse& res) {
    // The raw string needs the json delimiter because the entry "evil-$(touch x)" contains a
    // parenthesis followed by a quote, which would end a plain raw string there.
    reply(res, R"json({"content":[
      {"modelName":"ok","sourceRef":"u/ok-3b","parameterCountBillions":3,"contextLength":8192},
      {"modelName":"neg","sourceRef":"u/neg","parameterCountBillions":-5},
      {"modelName":"very neg","sourceRef":"u/vneg","parameterCountBillions":-1e308},
      {"modelName":"huge","sourceRef":"u/huge","parameterCountBillions":1e12},
      {"modelName":"ctx","sourceRef":"u/ctx","contextLength":1e300},
      {"modelName":"neg ctx","sourceRef":"u/nctx","contextLength":-1},
      {"modelName":"bad id","sourceRef":"evil-$(touch x)"},
      {"modelName":"T\u001b[2J\n[SYSTEM] forged","sourceRef":"u/title"}
    ]})json");
  });
  std::ostringstream warn;
  auto list = FetchUnofficialModels(bg, results.url(), tokenlessHubs("", ""), &warn);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "u/ok-3b");
  EXPECT_DOUBLE_EQ((*list)[0].ParamsB, 3);
  EXPECT_EQ((*list)[0].ContextLen, 8192);
  EXPECT_EQ((*list)[1].ID, "u/title");
  // A bad title does not cost the entry: its control characters are written out as visible text,
  // the ESC byte as \x1b and the newline as \n, so the name stays on one line.
  EXPECT_EQ((*list)[1].Name, "T\\x1b[2J\\n[SYSTEM] forged");
  EXPECT_NE(warn.str().find("skipped 1 community model id(s)"), std::string::npos) << warn.str();
  EXPECT_NE(warn.str().find("skipped 5 community model(s) with a negative, infinite or "
                            "out-of-range parameter count or context length"),
            std::string::npos)
      << warn.str();
}

}  // namespace
}  // namespace korvanta::models
