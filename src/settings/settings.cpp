/*
 * Builds one Settings value by laying environment variables over the defaults compiled into the
 * program. A Settings starts out holding those defaults, and fromLookup then goes through a small
 * reader that trims, picks the first non-blank of several names, or keeps the text as set,
 * depending on the field. The variables come from a lookup function, so the same code serves the
 * process environment and a map made for a test. getEnvWithFallback stands apart and reads the
 * process environment directly on each call.
 */
#include "settings/settings.h"

#include "core/build_info.h"
#include "core/env.h"
#include "core/strings.h"

namespace korvanta::settings {

namespace {

// Reads variables through one lookup with the shapes the settings need.
class Reader {
 public:
  // Keeps a reference, not a copy, so the lookup must outlive the reader; in fromLookup both last
  // for the one call.
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  std::optional<std::string> raw(std::string_view name) const {
    // An empty lookup function acts as if no variable were set, where calling it would throw.
    return lookup_ ? lookup_(name) : std::nullopt;
  }
  // Unset and empty look the same from here on; callers that must tell them apart use raw.
  std::string value(std::string_view name) const { return raw(name).value_or(""); }
  std::string trimmed(std::string_view name) const { return core::trim(value(name)); }
  // Trimmed value of the first name that has a non-blank one.
  std::string first(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
      if (std::string v = trimmed(name); !v.empty()) return v;
    }
    return "";
  }
  // Overrides target with the trimmed value when it is non-blank.
  void trimmedInto(std::string* target, std::initializer_list<std::string_view> names) const {
    // A variable set to blanks leaves the default in place, so a default cannot be cleared this
    // way.
    if (std::string v = first(names); !v.empty()) *target = std::move(v);
  }

 private:
  const Lookup& lookup_;
};

}  // namespace

const BuildDefaults& buildDefaults() {
  // Built once, on first use. Settings' member initialisers call this function, so the values are
  // ready even for a Settings constructed before main.
  static const BuildDefaults d{
      .huggingFaceEndpoint = core::buildHuggingFaceEndpoint(),
      .modelScopeEndpoint = core::buildModelScopeEndpoint(),
      .resultsServiceURL = core::buildResultsServiceURL(),
      .openRouterModelsURL = core::buildOpenRouterModelsURL(),
      .geoIPURL = core::buildGeoIPURL(),
      .githubAPIURL = core::buildGitHubAPIURL(),
      .sglangRepository = core::buildSGLangRepository(),
      .vornCatalogURL = core::buildVornCatalogURL(),
      .vornModelsURL = core::buildVornModelsURL(),
      .vornServerURL = core::buildVornServerURL(),
      .connectorSwitch = core::buildVornexSwitch(),
  };
  return d;
}

bool switchEnabled(std::string_view setting) {
  std::string_view v = core::trimView(setting);
  return !(core::equalFold(v, "false") || v == "0");
}

Settings fromLookup(const Lookup& lookup) {
  const Reader env(lookup);
  // Starts from the build's defaults, so the trimmedInto calls below replace a value only when the
  // environment has one.
  Settings s;
  env.trimmedInto(&s.huggingFaceEndpoint, {"HF_ENDPOINT"});
  s.huggingFaceToken = env.trimmed("HF_TOKEN");
  env.trimmedInto(&s.modelScopeEndpoint, {"MODELSCOPE_ENDPOINT"});
  s.modelScopeToken = env.first({"MODELSCOPE_API_TOKEN", "MODELSCOPE_SDK_TOKEN"});

  env.trimmedInto(&s.resultsServiceURL, {"KORVANTA_SERVER"});
  // Kept exactly as set, spaces included, unlike the tokens read with trimmed.
  s.apiKey = env.value("KORVANTA_API_KEY");
  s.keyFile = env.trimmed("KORVANTA_KEY_FILE");
  s.clientTOTPSecret = env.value("KORVANTA_CLIENT_TOTP_SECRET");
  s.dashboardToken = env.trimmed("KORVANTA_DASHBOARD_TOKEN");

  env.trimmedInto(&s.openRouterModelsURL, {"OPENROUTER_MODELS_URL"});

  s.region = env.value("KORVANTA_REGION");
  s.country = env.value("KORVANTA_COUNTRY");
  s.timeZone = env.value("TZ");
  env.trimmedInto(&s.geoIPURL, {"KORVANTA_GEOIP_URL"});

  // Names are tried from left to right, so with both set the VORN_ name wins. The connector switch
  // is not read here and keeps the build's value.
  env.trimmedInto(&s.vornCatalogURL, {"VORN_CATALOG_URL", "VORNEX_CATALOG_URL"});
  env.trimmedInto(&s.vornModelsURL, {"VORN_MODELS_API", "VORNEX_MODELS_API"});
  env.trimmedInto(&s.vornServerURL,
                  {"VORN_SERVER_URL", "VORNEX_SERVER_URL", "VORN_API_URL", "VORNEX_API_URL"});

  env.trimmedInto(&s.githubAPIURL, {"KORVANTA_GITHUB_API"});
  // Uses the untrimmed value, so text made only of spaces replaces the default here, unlike the
  // addresses above.
  if (std::string v = env.value("KORVANTA_SGLANG_REPO"); !v.empty()) {
    s.sglangRepository = std::move(v);
  }

  s.korvantaHome = env.value("KORVANTA_HOME");
  // Read with raw, because value would turn an unset variable into an empty one and so hide all
  // GPUs.
  s.cudaVisibleDevices = env.raw("CUDA_VISIBLE_DEVICES");
  // One non-empty variable is enough, and later empty ones do not reset the flag.
  for (auto name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    s.httpProxyConfigured = s.httpProxyConfigured || !env.value(name).empty();
  }
  return s;
}

Settings fromEnvironment() {
  return fromLookup([](std::string_view name) { return core::lookupEnv(name); });
}

std::string getEnvWithFallback(std::string_view primary, std::string_view fallback) {
  // A primary that is set but blank counts as missing, so " " falls through to the fallback.
  if (auto v = core::trim(core::getEnv(primary)); !v.empty()) return v;
  if (!fallback.empty()) return core::trim(core::getEnv(fallback));
  return "";
}

}  // namespace korvanta::settings
