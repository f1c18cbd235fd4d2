/*
 * Runs the download and the sync against a loopback HTTP server. One registry and one price list
 * serve the whole set: serveList answers with a chosen status, the fetch tests look at the
 * returned rows, and the sync tests look at what reached an in-memory store. A failed download and
 * a failed store write are treated differently by the sync, so each has its own test.
 */
#include <gtest/gtest.h>

#include "pricing/pricing.h"
#include "support/fake_service.h"

namespace korvanta::pricing {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using korvanta::testing::FakeService;
const core::Context bg = core::Context::background();

models::Model model(std::string id, std::string openRouterID) {
  models::Model m;
  m.ID = std::move(id);
  m.OpenRouterID = std::move(openRouterID);
  return m;
}

// Holds the awkward cases: a model without an OpenRouter id, and two models claiming the same one.
const std::vector<models::Model> kRegistry = {
    model("qwen-qwen3-8b", "qwen/qwen3-8b"),
    model("no-price", ""),
    model("first-claim", "meta/llama"),
    model("second-claim", "meta/llama"),
};

// The entry with the empty id would match "no-price", whose OpenRouterID is also empty, if blank
// ids were not left out of the mapping.
const char* kList = R"({"data":[
  {"id":"qwen/qwen3-8b","pricing":{"prompt":"0.0000015","completion":"0.000002"}},
  {"id":"","pricing":{"prompt":"1","completion":"1"}},
  {"id":"meta/llama","pricing":{"prompt":"0.0000001","completion":"0.0000002"}}]})";

// Serves the model list at the OpenRouter path with the given status.
void serveList(FakeService& svc, int status, std::string body) {
  // Status and body are captured by copy because the handler runs after serveList has returned.
  svc.onGet("/api/v1/models", [status, body](const HttpRequest& req, HttpResponse& res) {
    // The price list is asked for without credentials.
    EXPECT_FALSE(req.hasHeader("Authorization"));
    res.status = status;
    res.setContent(body, "application/json");
  });
}

TEST(FetchOpenRouterPrices, PricesRegistryModelsThatNameAnOpenRouterID) {
  FakeService svc;
  serveList(svc, 200, kList);
  auto got = fetchOpenRouterPrices(bg, kRegistry, svc.url() + "/api/v1/models");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ModelID, "qwen-qwen3-8b");
  EXPECT_DOUBLE_EQ((*got)[0].InputPricePer1M, 1.5);
  EXPECT_DOUBLE_EQ((*got)[0].OutputPricePer1M, 2);
  EXPECT_EQ((*got)[1].ModelID, "second-claim") << "the later registry entry wins a shared id";
  EXPECT_EQ((*got)[1].OpenRouterID, "meta/llama");
  // Rows of one download share a single timestamp.
  EXPECT_EQ((*got)[0].UpdatedAt, (*got)[1].UpdatedAt);
}

TEST(FetchOpenRouterPrices, FailuresAreReported) {
  FakeService svc;
  serveList(svc, 429, R"({"error":"slow down"})");
  auto limited = fetchOpenRouterPrices(bg, kRegistry, svc.url() + "/api/v1/models");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(),
            "openrouter price sync failed with status 429 Too Many Requests");

  // With nothing listening, the connection itself fails, so there is no HTTP status to report.
  EXPECT_FALSE(fetchOpenRouterPrices(bg, kRegistry, testing::closedPortURL() + "/api/v1/models"));
}

TEST(SyncPrices, StoresDownloadedPricesAndIgnoresFailedDownloads) {
  auto db = store::DB::Open(bg, ":memory:");
  ASSERT_TRUE(db);

  FakeService down;
  serveList(down, 503, "");
  // A 503 still counts as a successful sync: it leaves the store without prices instead of
  // stopping the caller.
  ASSERT_TRUE(SyncPrices(bg, *db, kRegistry, down.url() + "/api/v1/models"));
  auto status = db->LatestPriceStatus(bg, std::chrono::system_clock::now(), std::chrono::hours(24));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Available);

  FakeService up;
  serveList(up, 200, kList);
  ASSERT_TRUE(SyncPrices(bg, *db, kRegistry, up.url() + "/api/v1/models"));
  for (std::string id : {"qwen-qwen3-8b", "second-claim"}) {
    auto p = db->PriceForModel(bg, id);
    ASSERT_TRUE(p && p->has_value()) << id;
  }
  // "no-price" gets no row, although the list offers a price under the empty id.
  auto none = db->PriceForModel(bg, "no-price");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(SyncPrices, StoreFailureIsReturned) {
  auto db = store::DB::Open(bg, ":memory:");
  ASSERT_TRUE(db);
  // Closing the store first lets the download succeed and the write fail, and that error does
  // reach the caller.
  ASSERT_TRUE(db->Close());
  FakeService up;
  serveList(up, 200, kList);
  EXPECT_FALSE(SyncPrices(bg, *db, kRegistry, up.url() + "/api/v1/models"));
}

}  // namespace
}  // namespace korvanta::pricing
