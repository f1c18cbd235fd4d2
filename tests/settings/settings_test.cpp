/*
 * Checks how a Settings value is made from environment variables: which variable fills which
 * field, which of two names wins, and what a blank value does. The table tests go through from(),
 * which hands a map to fromLookup, so each input is spelled out beside its expected result. The
 * tests of fromEnvironment and getEnvWithFallback work on the real process environment instead and
 * set it up through an EnvGuard. A default-constructed Settings is the yardstick for what must
 * remain when nothing usable is set.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "support/env_guard.h"

namespace korvanta::settings {
namespace {

using Env = std::map<std::string, std::string>;

// Absent and empty stay different here: a name missing from the map gives nullopt, while a name
// mapped to "" gives an empty string. The lambda holds env by reference, which is enough because
// the map, even a temporary written in the call, outlives the call to from().
Settings from(const Env& env) {
  return fromLookup([&env](std::string_view name) -> std::optional<std::string> {
    // The map compares plain std::string keys, so find() cannot take the string_view itself.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsAreTheDocumentedBuildDefaults) {
  const Settings s;
  EXPECT_EQ(s.huggingFaceEndpoint, "https://huggingface.co");
  EXPECT_EQ(s.modelScopeEndpoint, "https://modelscope.cn");
  EXPECT_EQ(s.resultsServiceURL, "https://korvanta.ai");
  EXPECT_EQ(s.openRouterModelsURL, "https://openrouter.ai/api/v1/models");
  EXPECT_EQ(s.geoIPURL, "https://ipinfo.io/json");
  EXPECT_EQ(s.githubAPIURL, "https://api.github.com");
  EXPECT_EQ(s.sglangRepository, "https://github.com/sgl-project/sglang.git");
  // The worker network has no address to build in: nothing is looked up
  // until the user sets one.
  EXPECT_EQ(s.vornCatalogURL, "");
  EXPECT_EQ(s.vornModelsURL, "");
  EXPECT_EQ(s.vornServerURL, "");
  EXPECT_EQ(s.clientTOTPSecret, "");
  // Compared with the build's own switch rather than with a literal, so the test holds whether the
  // build turns the connector on or off.
  EXPECT_EQ(s.connectorEnabled, switchEnabled(buildDefaults().connectorSwitch));
  EXPECT_FALSE(s.cudaVisibleDevices.has_value());
  EXPECT_FALSE(s.httpProxyConfigured);
  EXPECT_EQ(s.korvantaHome, "");

  // No variable set is the same as no environment at all.
  const Settings none = from({});
  EXPECT_EQ(none.huggingFaceEndpoint, s.huggingFaceEndpoint);
  EXPECT_EQ(none.resultsServiceURL, s.resultsServiceURL);
  EXPECT_EQ(none.clientTOTPSecret, s.clientTOTPSecret);
  EXPECT_FALSE(none.cudaVisibleDevices.has_value());
}

TEST(Settings, VariablesOverrideTheirField) {
  struct Case {
    Env env;
    // A pointer to member lets one loop check a different field per case. It fits the std::string
    // fields only, which is why the optional device list and the proxy flag have tests of their
    // own.
    std::string Settings::*field;
    std::string want;
  };
  // Three rules are mixed in this table. Addresses, tokens and the key file path lose surrounding
  // whitespace, while the API key, TOTP secret, region and home directory keep it (" key " stays "
  // key "). Where two names feed one field, a blank preferred name gives way to the other. For the
  // server address, VORN_API_URL beats VORNEX_API_URL, and VORNEX_SERVER_URL beats VORN_API_URL.
  const std::vector<Case> cases = {
      {{{"HF_ENDPOINT", " http://127.0.0.1:9/hf/ "}},
       &Settings::huggingFaceEndpoint,
       "http://127.0.0.1:9/hf/"},
      {{{"HF_TOKEN", " hf_secret\n"}}, &Settings::huggingFaceToken, "hf_secret"},
      {{{"MODELSCOPE_ENDPOINT", "http://127.0.0.1:9/ms"}},
       &Settings::modelScopeEndpoint,
       "http://127.0.0.1:9/ms"},
      {{{"MODELSCOPE_API_TOKEN", " api "}, {"MODELSCOPE_SDK_TOKEN", "sdk"}},
       &Settings::modelScopeToken,
       "api"},
      {{{"MODELSCOPE_API_TOKEN", "  "}, {"MODELSCOPE_SDK_TOKEN", " sdk "}},
       &Settings::modelScopeToken,
       "sdk"},
      {{{"KORVANTA_SERVER", " http://127.0.0.1:9 "}},
       &Settings::resultsServiceURL,
       "http://127.0.0.1:9"},
      {{{"KORVANTA_API_KEY", " key "}}, &Settings::apiKey, " key "},
      {{{"KORVANTA_KEY_FILE", " /tmp/key.json "}}, &Settings::keyFile, "/tmp/key.json"},
      {{{"KORVANTA_CLIENT_TOTP_SECRET", " S3CRET "}}, &Settings::clientTOTPSecret, " S3CRET "},
      {{{"KORVANTA_DASHBOARD_TOKEN", " t0ken\n"}}, &Settings::dashboardToken, "t0ken"},
      {{{"OPENROUTER_MODELS_URL", "http://127.0.0.1:9/list"}},
       &Settings::openRouterModelsURL,
       "http://127.0.0.1:9/list"},
      {{{"KORVANTA_REGION", " cn "}}, &Settings::region, " cn "},
      {{{"KORVANTA_COUNTRY", "DE"}}, &Settings::country, "DE"},
      {{{"TZ", "Asia/Shanghai"}}, &Settings::timeZone, "Asia/Shanghai"},
      {{{"KORVANTA_GEOIP_URL", " http://127.0.0.1:9/json "}},
       &Settings::geoIPURL,
       "http://127.0.0.1:9/json"},
      {{{"VORNEX_CATALOG_URL", " http://127.0.0.1:1/fallback "}},
       &Settings::vornCatalogURL,
       "http://127.0.0.1:1/fallback"},
      {{{"VORN_CATALOG_URL", "http://127.0.0.1:1/primary"}, {"VORNEX_CATALOG_URL", "x"}},
       &Settings::vornCatalogURL,
       "http://127.0.0.1:1/primary"},
      {{{"VORN_MODELS_API", " "}, {"VORNEX_MODELS_API", "http://127.0.0.1:1/graphql"}},
       &Settings::vornModelsURL,
       "http://127.0.0.1:1/graphql"},
      {{{"VORNEX_API_URL", "http://127.0.0.1:1/api"}, {"VORN_API_URL", "http://127.0.0.1:2/api"}},
       &Settings::vornServerURL,
       "http://127.0.0.1:2/api"},
      {{{"VORNEX_SERVER_URL", "http://127.0.0.1:3"}, {"VORN_API_URL", "http://127.0.0.1:2/api"}},
       &Settings::vornServerURL,
       "http://127.0.0.1:3"},
      {{{"KORVANTA_GITHUB_API", " http://127.0.0.1:9/gh "}},
       &Settings::githubAPIURL,
       "http://127.0.0.1:9/gh"},
      {{{"KORVANTA_SGLANG_REPO", "https://mirror.example/sglang.git"}},
       &Settings::sglangRepository,
       "https://mirror.example/sglang.git"},
      {{{"KORVANTA_HOME", " /srv/k "}}, &Settings::korvantaHome, " /srv/k "},
  };
  for (const auto& c : cases) {
    // The map is sorted, so the trace shows the lowest name and not the first one written: the
    // VORN_CATALOG_URL case is labelled "VORNEX_CATALOG_URL=x", because 'E' sorts before '_'.
    // Every case needs at least one variable for begin() to be valid.
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    EXPECT_EQ(from(c.env).*c.field, c.want);
  }
}

// Spaces, a tab and the empty string all count as not set for these fields. The catalog address
// has both of its names blank, so the search runs through the pair and still ends at the default.
TEST(Settings, BlankValuesKeepTheDefaults) {
  const Settings s = from({{"HF_ENDPOINT", "  "},
                           {"MODELSCOPE_ENDPOINT", ""},
                           {"KORVANTA_SERVER", "\t"},
                           {"OPENROUTER_MODELS_URL", " "},
                           {"KORVANTA_GEOIP_URL", ""},
                           {"VORN_CATALOG_URL", " "},
                           {"VORNEX_CATALOG_URL", " "},
                           {"KORVANTA_GITHUB_API", " "},
                           {"KORVANTA_SGLANG_REPO", ""}});
  const Settings d;
  EXPECT_EQ(s.huggingFaceEndpoint, d.huggingFaceEndpoint);
  EXPECT_EQ(s.modelScopeEndpoint, d.modelScopeEndpoint);
  EXPECT_EQ(s.resultsServiceURL, d.resultsServiceURL);
  EXPECT_EQ(s.openRouterModelsURL, d.openRouterModelsURL);
  EXPECT_EQ(s.geoIPURL, d.geoIPURL);
  EXPECT_EQ(s.vornCatalogURL, d.vornCatalogURL);
  EXPECT_EQ(s.githubAPIURL, d.githubAPIURL);
  EXPECT_EQ(s.sglangRepository, d.sglangRepository);
}

// CUDA reads an empty list as "no devices" and a missing variable as "all devices", so the field
// is an optional and its text is kept untouched. Comparing the optional with "" also proves that
// it holds a value, since an empty optional never equals a string.
TEST(Settings, VisibleDevicesKeepUnsetApartFromEmpty) {
  EXPECT_FALSE(from({}).cudaVisibleDevices.has_value());
  EXPECT_EQ(from({{"CUDA_VISIBLE_DEVICES", ""}}).cudaVisibleDevices, "");
  EXPECT_EQ(from({{"CUDA_VISIBLE_DEVICES", " 0,1 "}}).cudaVisibleDevices, " 0,1 ");
}

// Each of the four names is enough by itself, in either case, but an empty value does not count as
// a proxy.
TEST(Settings, AnyPlainHTTPProxyVariableCounts) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(from({{name, "http://proxy:3128"}}).httpProxyConfigured);
    EXPECT_FALSE(from({{name, ""}}).httpProxyConfigured);
  }
  // Proxies for TLS only do not concern the plain transport.
  EXPECT_FALSE(from({{"https_proxy", "http://proxy:3128"}}).httpProxyConfigured);
}

TEST(Settings, FromEnvironmentReadsTheProcessEnvironment) {
  testing::EnvGuard env;
  // The device list is removed on purpose: a machine that exports it would otherwise fail the last
  // check.
  env.set("HF_ENDPOINT", " http://127.0.0.1:9/hf ")
      .set("KORVANTA_SERVER", "http://127.0.0.1:9/server")
      .unset("CUDA_VISIBLE_DEVICES");
  const Settings s = fromEnvironment();
  EXPECT_EQ(s.huggingFaceEndpoint, "http://127.0.0.1:9/hf");
  EXPECT_EQ(s.resultsServiceURL, "http://127.0.0.1:9/server");
  EXPECT_FALSE(s.cudaVisibleDevices.has_value());
}

TEST(Settings, EnvWithFallback) {
  testing::EnvGuard env;
  // The first name is set but blank, so it is skipped and " b " is trimmed to "b". With no second
  // name to try, the blank one gives an empty string.
  env.set("KORVANTA_T_A", "  ").set("KORVANTA_T_B", " b ");
  EXPECT_EQ(getEnvWithFallback("KORVANTA_T_A", "KORVANTA_T_B"), "b");
  EXPECT_EQ(getEnvWithFallback("KORVANTA_T_A"), "");
}

// The setting is compared as text after trimming and without regard to case. So "  FALSE \t"
// disables, while "00" does not, although it is zero as a number, and neither do "no" or an empty
// setting.
TEST(ConnectorSwitch, OnlyFalseOrZeroDisables) {
  struct Case {
    const char* setting;
    bool enabled;
  } cases[] = {
      {"true", true},   {"", true},   {"no", true},    {"  FALSE \t", false},
      {"False", false}, {"0", false}, {" 0\n", false}, {"00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(switchEnabled(c.setting), c.enabled);
  }
}

}  // namespace
}  // namespace korvanta::settings
