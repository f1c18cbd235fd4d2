/*
 * Checks the JSON form of Model and Registry, the exact text of a sparse entry as well as single
 * keys of a full one, and that both read back equal.
 */
#include "models/json.h"

#include <gtest/gtest.h>

namespace korvanta::models {
namespace {

TEST(ModelJSON, OmitsEmptyOptionalKeysAndRoundTrips) {
  Model m;
  m.ID = "a";
  m.HFRepo = "o/a";
  m.ParamsB = 0.5;
  m.ContextLen = 8;
  m.Enabled = true;
  nlohmann::ordered_json ordered = m;
  // ordered_json keeps keys in insertion order, so the dump can be compared whole; plain json
  // would sort them by name.
  EXPECT_EQ(ordered.dump(),
            R"({"id":"a","name":"","publisher":"","family":"","hf_repo":"o/a",)"
            R"("openrouter_id":"","params_b":0.5,"context_length":8,"official":false,)"
            R"("enabled":true})");
  EXPECT_EQ(ordered.get<Model>(), m);

  nlohmann::json j;

  m.Architecture = "moe";
  m.ModelScopeID = "m/a";
  m.VornexAvailable = true;
  m.VornexModelName = "A";
  j = Registry{{m}};
  EXPECT_EQ(j["models"][0]["architecture"], "moe");
  EXPECT_EQ(j["models"][0]["modelscope_id"], "m/a");
  EXPECT_EQ(j["models"][0]["vornex_available"], true);
  EXPECT_EQ(j["models"][0]["vornex_model_name"], "A");
  EXPECT_EQ(j.get<Registry>(), Registry{{m}});
}

}  // namespace
}  // namespace korvanta::models
