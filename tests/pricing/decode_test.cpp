/*
 * Pins down the parts of pricing that need no server: turning a model-list document into Price
 * rows, and reading one row back from a store on disk. The decoding tests pass in the id map and
 * the clock time, so rows can be compared exactly. The lookup tests write through store::DB, let
 * that handle go out of scope, and then read by file path alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pricing/pricing.h"

namespace korvanta::pricing {
namespace {

const core::SystemTime kNow = std::chrono::sys_days(std::chrono::year(2025) / 6 / 1);

TEST(DecodeOpenRouterPrices, ConvertsMappedEntriesInListOrder) {
  const std::string valid = R"({"data": [
    {"id": "qwen/qwen3-8b", "pricing": {"prompt": "0.0000015", "completion": "0.000002"}},
    {"id": "unmapped/model", "pricing": {"prompt": "oops", "completion": ""}},
    {"id": "meta-llama/llama-3.1-8b-instruct", "pricing": {"prompt": "0.00000002", "completion": "0.0000000333333333333"}},
    {"id": "free/model", "pricing": {"prompt": "0", "completion": "0"}}
  ]})";
  // A std::map iterates as free, meta-llama, qwen, so the qwen, meta-llama, free order expected
  // below can come from the document but not from the map.
  std::map<std::string, std::string> ids = {
      {"meta-llama/llama-3.1-8b-instruct", "meta-llama-llama-3.1-8b-instruct"},
      {"qwen/qwen3-8b", "qwen-qwen3-8b"},
      {"free/model", "free-model"},
  };
  auto got = DecodeOpenRouterPrices(valid, ids, kNow);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Prices per token become prices per million: 0.0000015 gives 1.5. The repeating 0.0333333333333
  // is expected as 0.033333333, rounded to nine decimals. The unmapped entry's "oops" is passed
  // over without failing the call.
  const Price want[] = {
      {"qwen-qwen3-8b", "qwen/qwen3-8b", 1.5, 2, kNow},
      {"meta-llama-llama-3.1-8b-instruct", "meta-llama/llama-3.1-8b-instruct", 0.02, 0.033333333,
       kNow},
      {"free-model", "free/model", 0, 0, kNow},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].ModelID);
    EXPECT_EQ((*got)[i].ModelID, want[i].ModelID);
    EXPECT_EQ((*got)[i].OpenRouterID, want[i].OpenRouterID);
    EXPECT_DOUBLE_EQ((*got)[i].InputPricePer1M, want[i].InputPricePer1M);
    EXPECT_DOUBLE_EQ((*got)[i].OutputPricePer1M, want[i].OutputPricePer1M);
    EXPECT_EQ((*got)[i].UpdatedAt, kNow);
  }
}

TEST(DecodeOpenRouterPrices, BadDocumentsFailTheWholeCall) {
  const std::map<std::string, std::string> ids = {{"a/b", "a-b"}};
  struct Case {
    std::string name, body;
  };
  // Text prices of unmapped entries go unparsed, but the document's shape is checked for them too:
  // the number 5 fails although x/y is not in the map. In the last case 65 arrays inside the outer
  // object nest 66 levels deep.
  const Case cases[] = {
      {"empty prompt", R"({"data":[{"id":"x/y","pricing":{"prompt":"1","completion":"1"}},)"
                       R"({"id":"a/b","pricing":{"prompt":"","completion":"0.1"}}]})"},
      {"missing pricing", R"({"data":[{"id":"a/b"}]})"},
      {"not a number", R"({"data":[{"id":"a/b","pricing":{"prompt":"1","completion":"lots"}}]})"},
      {"truncated", R"({"data":[{"id":"a/b")"},
      {"data not a list", R"({"data":{"id":"a/b"}})"},
      {"id not a string", R"({"data":[{"id":7}]})"},
      {"number instead of text, even unmapped",
       R"({"data":[{"id":"x/y","pricing":{"prompt":"1","completion":5}}]})"},
      {"nested too deeply",
       R"({"data":[],"x":)" + std::string(65, '[') + std::string(65, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeOpenRouterPrices(c.body, ids, kNow));
  }
}

TEST(DecodeOpenRouterPrices, NothingMappedGivesNoPrices) {
  auto got = DecodeOpenRouterPrices(R"({"data":[{"id":"a/b","pricing":{}}]})", {}, kNow);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(LookupCachedPrice, ReadsFromTheStoreAtThePath) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("korvanta-pricing-" + std::to_string(::getpid()));
  std::string path = (dir / "korvanta.db").string();
  {
    auto db = store::DB::Open(core::Context::background(), path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->UpsertPrice(core::Context::background(), {"m", "o/m", 0.5, 1.5, kNow}));
  }
  auto hit = lookupCachedPrice("m", path);
  auto miss = lookupCachedPrice("other", path);
  // Removed before the assertions below, since a failing ASSERT returns at once and would leave
  // the folder behind.
  std::filesystem::remove_all(dir);
  // An unknown model is a successful lookup holding no price, which callers can tell from a store
  // error.
  ASSERT_TRUE(hit && miss);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->OutputPricePer1M, 1.5);
  EXPECT_FALSE(miss->has_value());
}

TEST(LookupCachedPrice, UnopenableStoreIsAnError) {
  // Folders cannot be created under /proc, not even by root, so the open fails wherever the test
  // runs.
  auto got = lookupCachedPrice("m", "/proc/self/korvanta/korvanta.db");
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace korvanta::pricing
