/*
 * Checks that JSONValue starts as an empty object, copies by value and can still be used after
 * being moved from.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace korvanta::core {
namespace {

using Json = nlohmann::ordered_json;

TEST(JSONValue, StartsAsAnEmptyObjectAndCopiesDeeply) {
  JSONValue a;
  EXPECT_EQ(*a, Json::object());
  a["k"] = 1;
  JSONValue b = a;
  b["k"] = 2;
  JSONValue c;
  c = b;
  c["k"] = 3;
  EXPECT_EQ(a["k"], 1);
  EXPECT_EQ(b["k"], 2);
  EXPECT_EQ(c["k"], 3);
  // Records holding one are copied by containers as they grow.
  std::vector<JSONValue> many(1, a);
  // Twenty insertions after the first make the vector reallocate, so existing elements are
  // relocated and must keep their values.
  for (int i = 0; i < 20; ++i) many.push_back(JSONValue(Json{{"i", i}}));
  EXPECT_EQ(many.front()->dump(), R"({"k":1})");
  EXPECT_EQ(many.back()->dump(), R"({"i":19})");
}

TEST(JSONValue, AMovedFromValueIsStillThere) {
  JSONValue a(Json{{"k", "v"}});
  JSONValue b = std::move(a);
  EXPECT_EQ(b["k"], "v");
  EXPECT_TRUE(a->is_null());  // NOLINT(bugprone-use-after-move): the point of the test
  JSONValue c;
  c = std::move(b);
  EXPECT_EQ(c["k"], "v");
  // Move assignment leaves b with an empty object, unlike the null that move construction left in
  // a.
  EXPECT_EQ(*b, Json::object());  // NOLINT(bugprone-use-after-move)
  *b = Json::array({1});
  EXPECT_EQ(b->size(), 1u);
}

}  // namespace
}  // namespace korvanta::core
