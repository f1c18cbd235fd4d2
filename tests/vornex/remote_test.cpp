/*
 * Tests the catalog loader and the model-list client against loopback HTTP services, along with
 * the environment settings that supply their URLs. A test installs a canned answer with serve,
 * calls LoadCatalog or Client::Models, and compares the parsed result or the error text. Where the
 * request itself matters, a Seen records it on the service side. The two calls treat failure
 * differently: LoadCatalog still succeeds with a built-in list, while Models returns an error.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/settings.h"
#include "support/fake_service.h"
#include "vornex/catalog.h"
#include "vornex/client.h"

namespace korvanta::vornex {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using korvanta::testing::FakeService;

// A valid document, shared by the success test and the fallback cases, so a refusal there can only
// come from the status 500 or the padding.
const char* kRemoteCatalog =
    R"({"version": 3, "models": [{"name": "remote-1", "huggingface": "org/remote-1",
        "vllm_args": ["--max-model-len", "8192"]}]})";

// What the fake service saw of the last request.
struct Seen {
  // Held while record writes the strings; the tests read them only after the client call has
  // returned.
  std::mutex mu;
  std::string method, userAgent, contentType, body;
  void record(const HttpRequest& req) {
    std::lock_guard lock(mu);
    method = req.method;
    userAgent = req.header("User-Agent");
    contentType = req.header("Content-Type");
    body = req.body;
  }
};

// Registers one canned answer for both GET and POST, so a wrong method still gets a reply and
// shows up only through seen. A non-null seen must outlive the requests, because the handler keeps
// the raw pointer.
void serve(FakeService& svc, const std::string& path, int status, std::string body,
           Seen* seen = nullptr) {
  // Captures by value: the handler is called after serve has returned, when references to its
  // parameters would dangle.
  auto handler = [=](const HttpRequest& req, HttpResponse& res) {
    if (seen) seen->record(req);
    res.status = status;
    res.setContent(body, "application/json");
  };
  svc.onGet(path, handler);
  svc.onPost(path, handler);
}

TEST(VornexLoadCatalog, UsesValidRemoteCatalog) {
  FakeService svc;
  Seen seen;
  serve(svc, "/vornex/models.json", 200, kRemoteCatalog, &seen);
  // The spaces around the URL have to be trimmed before the request for it to reach the path
  // served above.
  auto c = LoadCatalog(core::Context::background(), " " + svc.url() + "/vornex/models.json ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Version, 3);
  ASSERT_EQ(c->Models.size(), 1u);
  EXPECT_EQ(c->Models[0].Name, "remote-1");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.userAgent, "korvanta-vornex");
}

TEST(VornexLoadCatalog, FallsBackToBuiltinWhenRemoteIsUnusable) {
  // A valid document padded past the 1 MiB read bound must not be accepted.
  std::string oversized = std::string(kRemoteCatalog) + std::string((1 << 20) + 16, ' ');
  // The entry has a name and an org/repo path, so the extra gpu key is what must discard the whole
  // document.
  std::string unknownKey =
      R"({"version": 1, "models": [{"name": "x", "huggingface": "o/x", "gpu": "h100"}]})";
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"unknown key", 200, unknownKey},
      {"server error", 500, kRemoteCatalog},
      {"not found", 404, ""},
      {"body above the read bound", 200, oversized},
      {"invalid entry", 200, R"({"version": 1, "models": [{"name": "x", "huggingface": "x"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case, so no answer from an earlier row is still registered for /catalog.
    FakeService svc;
    serve(svc, "/catalog", c.status, c.body);
    auto got = LoadCatalog(core::Context::background(), svc.url() + "/catalog");
    // Success is expected even here: an unusable remote catalog is replaced, not reported as an
    // error.
    ASSERT_TRUE(got) << got.error().message();
    // The count and the first name identify the built-in list; the remote document would give one
    // model, remote-1. A change to the built-in catalog has to be matched here.
    EXPECT_EQ(got->Models.size(), 7u);
    EXPECT_EQ(got->Models[0].Name, "qwen3.5-9b");
  }
  // Two cases with no HTTP answer at all: a URL that is blank once trimmed, and a port where
  // nothing listens.
  for (std::string url : {std::string("  "), korvanta::testing::closedPortURL() + "/catalog"}) {
    SCOPED_TRACE(url);
    auto got = LoadCatalog(core::Context::background(), url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Models.size(), 7u);
  }
}

TEST(VornexLoadCatalog, CatalogURLComesFromEnvironment) {
  // Reads from a map instead of the process environment. A missing name gives nullopt, which stays
  // distinct from a variable set to an empty string.
  auto settingsFrom = [](std::map<std::string, std::string> env) {
    return settings::fromLookup([env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(settingsFrom({}).vornCatalogURL, settings::buildDefaults().vornCatalogURL);
  // The VORNEX_ name works on its own, and its value is trimmed.
  EXPECT_EQ(settingsFrom({{"VORNEX_CATALOG_URL", " http://127.0.0.1:1/fallback "}}).vornCatalogURL,
            "http://127.0.0.1:1/fallback");
  // With both names set, VORN_CATALOG_URL takes precedence.
  EXPECT_EQ(settingsFrom({{"VORNEX_CATALOG_URL", " http://127.0.0.1:1/fallback "},
                          {"VORN_CATALOG_URL", "http://127.0.0.1:1/primary"}})
                .vornCatalogURL,
            "http://127.0.0.1:1/primary");
}

// Returns one entry as JSON text for splicing into a larger body. The parameters are the fields
// that decide whether Models keeps the entry.
std::string item(const std::string& name, bool available, int dai) {
  nlohmann::json j = {{"id", "id-" + name},       {"name", name},
                      {"provider", "Qwen"},       {"type", "LLM"},
                      {"inputTokenPrice", 0.1},   {"outputTokenPrice", 0.4},
                      {"cachedReadPrice", 0.01},  {"usageCount", "12"},
                      {"isAvailable", available}, {"daiAvailable", dai}};
  return j.dump();
}

// Five items go in and two come out: one is unavailable, one has daiAvailable 2 instead of 1, and
// one has a blank name. The client therefore filters the answer itself, besides sending the filter
// in the query.
TEST(VornexModels, SendsTheQueryAndKeepsAvailableModels) {
  FakeService svc;
  Seen seen;
  std::string body = R"({"data": {"models": {"items": [)" + item("qwen3.5-9b", true, 1) + "," +
                     item("off", false, 1) + "," + item("dai2", true, 2) + "," +
                     item("  ", true, 1) + "," + item("minimax-m2.7", true, 1) +
                     R"(], "totalItems": 5, "totalPages": 1, "currentPage": 1}}})";
  serve(svc, "/graphql", 200, body, &seen);

  Client client{svc.url() + "/graphql", std::nullopt};
  auto models = client.Models(core::Context::background());
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0],
            (Model{"id-qwen3.5-9b", "qwen3.5-9b", "Qwen", "LLM", 0.1, 0.4, 0.01, "12", true, 1}));
  EXPECT_EQ((*models)[1].Name, "minimax-m2.7");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.userAgent, "korvanta-vornex");
  EXPECT_EQ(seen.contentType, "application/json");
  auto sent = nlohmann::json::parse(seen.body);
  // Compared as exact text, so even a whitespace change in the query fails here; the variables
  // below are compared as parsed JSON, where key order does not matter.
  EXPECT_EQ(sent["query"],
            "query Models($pagination: PaginationInput, $filter: ModelFilterInput) {\n"
            "  models(pagination: $pagination, filter: $filter) {\n"
            "    items { id name provider type inputTokenPrice outputTokenPrice "
            "cachedReadPrice usageCount isAvailable daiAvailable }\n"
            "    totalItems totalPages currentPage\n"
            "  }\n"
            "}");
  EXPECT_EQ(sent["variables"], nlohmann::json::parse(R"({"pagination": {"page": 1,
      "pageSize": 100}, "filter": {"daiAvailable": 1, "isAvailable": true}})"));
}

TEST(VornexModels, ReportsFailures) {
  // Longer than the 4096 bytes quoted in the error, so the last 904 must be cut.
  std::string longError(5000, 'e');
  // GraphQL errors arrive with status 200, so the body must be checked too, and only the first
  // message is reported. A message with control characters comes back quoted and escaped. In the
  // last row the JSON is valid and followed by spaces, so its size alone causes the failure.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // exact, or a prefix when prefix is set
    // Set for the decode failures, whose message goes on with detail that is not pinned here.
    bool prefix;
  } cases[] = {
      {"GraphQL errors", 200,
       R"({"data": null, "errors": [{"message": "rate limited"}, {"message": "second"}]})",
       "Vornex model API: rate limited", false},
      {"GraphQL error with terminal controls", 200,
       R"({"data": null, "errors": [{"message": "\u001b]0;owned\u0007 \u009b2J"}]})",
       "Vornex model API: \"\\x1b]0;owned\\a \\u009b2J\"", false},
      {"error status", 503, "  temporarily down \n",
       "Vornex model API returned 503 Service Unavailable: temporarily down", false},
      {"error body cut at 4096 bytes", 500, longError,
       "Vornex model API returned 500 Internal Server Error: " + longError.substr(0, 4096), false},
      {"malformed body", 200, "{\"data\": ", "decode Vornex model response: ", true},
      {"wrong field type", 200, R"({"data": {"models": {"items": [{"daiAvailable": "1"}]}}})",
       "decode Vornex model response: ", true},
      {"body above the read bound", 200,
       R"({"data": {"models": {"items": []}}})" + std::string(kMaxModelsBody, ' '),
       "decode Vornex model response: response body larger than", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    serve(svc, "/graphql", c.status, c.body);
    auto models = Client{svc.url() + "/graphql", std::nullopt}.Models(core::Context::background());
    ASSERT_FALSE(models);
    if (c.prefix) {
      EXPECT_TRUE(models.error().message().starts_with(c.error)) << models.error().message();
    } else {
      EXPECT_EQ(models.error().message(), c.error);
    }
  }
}

TEST(VornexModels, TransportFailureNamesTheURL) {
  // The connection fails before there is any status to report, so the message has to carry the URL
  // that was tried.
  std::string url = korvanta::testing::closedPortURL() + "/graphql";
  auto models = Client{url, std::nullopt}.Models(core::Context::background());
  ASSERT_FALSE(models);
  EXPECT_TRUE(models.error().message().starts_with("fetch Vornex models from " + url + ": "))
      << models.error().message();
}

TEST(VornexModels, NoAddressNamesTheSettingWithoutARequest) {
  // A default Client has no URL; the error names the setting that the user has to fill in.
  auto models = Client{}.Models(core::Context::background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message(), kModelsAddressUnset);
  EXPECT_NE(models.error().message().find("VORN_MODELS_API"), std::string::npos);
}

TEST(VornexModels, URLComesFromEnvironmentSetting) {
  FakeService svc;
  serve(svc, "/graphql", 200,
        R"({"data": {"models": {"items": [)" + item("from-env", true, 1) + "]}}}");
  // Answers for VORNEX_MODELS_API alone, so this name must work while every other setting is
  // unset.
  auto s = settings::fromLookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "VORNEX_MODELS_API") return svc.url() + "/graphql";
    return std::nullopt;
  });
  Client client;
  // The setting reaches the client only through this assignment.
  client.ModelsURL = s.vornModelsURL;
  auto models = client.Models(core::Context::background());
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "from-env");
}

}  // namespace
}  // namespace korvanta::vornex
