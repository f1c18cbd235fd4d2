/*
 * Tests how the program decides whether it runs in mainland China. IsChinaMainland goes by
 * explicit settings first, then by the time zone, and asks a GeoIP service last; a lookup that
 * fails or gives an odd answer means "outside". A local fake service plays the GeoIP side, and
 * optionsFor replaces the environment and the system's zone name, so the real ones don't affect
 * the result.
 */
#include "hardware/region.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "fake_tree.h"
#include "support/fake_service.h"

namespace korvanta::hardware {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

RegionOptions optionsFor(std::map<std::string, std::string> env, std::string zone,
                         std::string url) {
  // The map is captured by value, so the lookup keeps working after optionsFor has returned.
  RegionOptions o = regionOptions(
      settings::fromLookup([env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      }));
  o.localZoneName = [zone] { return zone; };
  // Set after regionOptions, so a given URL overrides one from the environment. An empty URL
  // leaves the environment's choice in place.
  if (!url.empty()) o.geoIPURL = std::move(url);
  return o;
}

TEST(IsChinaMainland, EnvironmentAndTimeZoneDecideWithoutALookup) {
  korvanta::testing::FakeService geo;
  std::atomic<int> hits{0};
  geo.onGet("/json", [&](const HttpRequest&, HttpResponse& res) {
    // The service would answer CN, so a needless lookup could turn one of the false cases true.
    // The counter also catches a lookup in the cases that are true anyway.
    ++hits;
    res.setContent(R"({"country":"CN"})", "application/json");
  });
  std::string url = geo.url() + "/json";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string zone;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"region cn", {{"KORVANTA_REGION", " Mainland-China "}}, "", true},
           {"other region wins over zone",
            {{"KORVANTA_REGION", "global"}, {"TZ", "PRC"}},
            "",
            false},
           {"country cn", {{"KORVANTA_COUNTRY", "cn"}}, "", true},
           {"other country", {{"KORVANTA_COUNTRY", "DE"}, {"TZ", "Asia/Shanghai"}}, "", false},
           {"TZ PRC", {{"TZ", "PRC"}}, "", true},
           {"local zone", {}, "Asia/Urumqi", true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsChinaMainland(optionsFor(c.env, c.zone, url)), c.want);
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(IsChinaMainland, LookupAnswerIsTrustedOnlyWhenWellFormed) {
  korvanta::testing::FakeService geo;
  // Starts with a valid country, so the nesting of 65 arrays is the sole reason to refuse it. The
  // string must outlive the cases, since they hold a pointer into it.
  const std::string deep =
      R"({"country":"CN","x":)" + std::string(65, '[') + std::string(65, ']') + "}";
  struct Case {
    const char* path;
    int status;
    const char* body;
    bool want;
  };
  std::vector<Case> cases = {
      {"/cn", 200, R"({"ip":"1.2.3.4","country":" cn "})", true},
      {"/us", 200, R"({"country":"US"})", false},
      {"/error", 503, R"({"country":"CN"})", false},
      {"/garbage", 200, "<html>", false},
      {"/long", 200, R"({"country":"CHN"})", false},
      {"/number", 200, R"({"country":86})", false},
      {"/deep", 200, deep.c_str(), false},
  };
  for (const auto& c : cases) {
    geo.onGet(c.path, [c](const HttpRequest&, HttpResponse& res) {
      res.status = c.status;
      res.setContent(c.body, "application/json");
    });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The Berlin zone is not a mainland one and doesn't settle the question, so each case reaches
    // the service. Spaces and lower case around the code are accepted, as in " cn "; a
    // three-letter code or a number is not.
    EXPECT_EQ(IsChinaMainland(optionsFor({{"TZ", "Europe/Berlin"}}, "", geo.url() + c.path)),
              c.want);
  }
}

TEST(IsChinaMainland, AddressComesFromTheEnvironmentAndFailuresMeanOutside) {
  korvanta::testing::FakeService geo;
  geo.onGet("/json", [](const HttpRequest&, HttpResponse& res) {
    res.setContent(R"({"country":"CN"})", "application/json");
  });
  EXPECT_TRUE(
      IsChinaMainland(optionsFor({{"KORVANTA_GEOIP_URL", geo.url() + "/json"}}, "UTC", "")));
  // Nothing listens at this address, so the refused connection has to end in false, not in an
  // error for the caller.
  EXPECT_FALSE(IsChinaMainland(optionsFor({}, "UTC", korvanta::testing::closedPortURL())));
}

TEST(SystemZoneName, ReadsLocaltimeLinkThenTimezoneFile) {
  testing::FakeTree t;
  std::string root = t.root().string();
  EXPECT_EQ(systemZoneName(root), "");
  t.file("etc/timezone", "Asia/Shanghai\n");
  EXPECT_EQ(systemZoneName(root), "Asia/Shanghai");
  // The target need not exist in the tree: the zone is the part of the link's path after
  // zoneinfo/. The timezone file is still there, which shows that the link takes precedence.
  t.link("etc/localtime", "/usr/share/zoneinfo/America/New_York");
  EXPECT_EQ(systemZoneName(root), "America/New_York");
}

}  // namespace
}  // namespace korvanta::hardware
