// Every outside address, token and switch the program uses, read once at start
// from the environment over the build's defaults and then passed down. No other
// package reads the environment for a setting, so a test states the world it
// wants by building a Settings value instead of changing the process
// environment, and every address a test needs to point at a loopback fake is a
// field here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::settings {

// The build's defaults: the CMake cache variables named, delivered by the
// generated source behind core/build_info.h.
struct BuildDefaults {
  std::string_view huggingFaceEndpoint;  // KORVANTA_DEFAULT_HF_ENDPOINT
  std::string_view modelScopeEndpoint;   // KORVANTA_DEFAULT_MODELSCOPE_ENDPOINT
  std::string_view resultsServiceURL;    // KORVANTA_RESULTS_SERVICE
  std::string_view openRouterModelsURL;  // KORVANTA_DEFAULT_OPENROUTER_MODELS_URL
  std::string_view geoIPURL;             // KORVANTA_DEFAULT_GEOIP_URL
  std::string_view githubAPIURL;         // KORVANTA_DEFAULT_GITHUB_API
  std::string_view sglangRepository;     // KORVANTA_DEFAULT_SGLANG_REPO
  std::string_view vornCatalogURL;       // KORVANTA_VORN_CATALOG_URL
  std::string_view vornModelsURL;        // KORVANTA_VORN_MODELS_URL
  std::string_view vornServerURL;        // KORVANTA_VORN_SERVER_URL
  std::string_view connectorSwitch;      // KORVANTA_VORNEX_ENABLED
};
const BuildDefaults& buildDefaults();

// False when the text, trimmed, is "false" in any case or "0"; anything else
// (empty included) leaves the connector on.
bool switchEnabled(std::string_view setting);

// A default-constructed Settings holds the build's defaults and nothing from
// the environment: what a test starts from.
struct Settings {
  // Model hubs. Endpoints are trimmed; the tokens go to their own hub only.
  std::string huggingFaceEndpoint{buildDefaults().huggingFaceEndpoint};  // HF_ENDPOINT
  std::string huggingFaceToken;                                          // HF_TOKEN
  std::string modelScopeEndpoint{buildDefaults().modelScopeEndpoint};    // MODELSCOPE_ENDPOINT
  // MODELSCOPE_API_TOKEN, else MODELSCOPE_SDK_TOKEN.
  std::string modelScopeToken;

  // Results service: address (KORVANTA_SERVER), the user's API key as set
  // (KORVANTA_API_KEY), the guest-key file (KORVANTA_KEY_FILE, trimmed; "" =
  // korvanta-key.json in the application directory) and the client secret as
  // set (KORVANTA_CLIENT_TOTP_SECRET; "" = the build's own credential, which the
  // results-service client holds).
  std::string resultsServiceURL{buildDefaults().resultsServiceURL};
  std::string apiKey;
  std::string keyFile;
  std::string clientTOTPSecret;

  // The launch token of `serve` and `gui` (KORVANTA_DASHBOARD_TOKEN, trimmed);
  // "" = a fresh one each start.
  std::string dashboardToken;

  // OpenRouter model price list (OPENROUTER_MODELS_URL).
  std::string openRouterModelsURL{buildDefaults().openRouterModelsURL};

  // Where the host is: KORVANTA_REGION, KORVANTA_COUNTRY and TZ as set, and the
  // geolocation service asked when they do not decide (KORVANTA_GEOIP_URL).
  std::string region;
  std::string country;
  std::string timeZone;
  std::string geoIPURL{buildDefaults().geoIPURL};

  // Worker network: the build's connector switch; catalog (VORN_CATALOG_URL,
  // then VORNEX_CATALOG_URL), GraphQL model API (VORN_MODELS_API, then
  // VORNEX_MODELS_API) and server (VORN_SERVER_URL / VORNEX_SERVER_URL, then
  // VORN_API_URL / VORNEX_API_URL).
  bool connectorEnabled = switchEnabled(buildDefaults().connectorSwitch);
  std::string vornCatalogURL{buildDefaults().vornCatalogURL};
  std::string vornModelsURL{buildDefaults().vornModelsURL};
  std::string vornServerURL{buildDefaults().vornServerURL};

  // Code-hosting API that lists llama.cpp releases (KORVANTA_GITHUB_API).
  std::string githubAPIURL{buildDefaults().githubAPIURL};
  // SGLang source repository for the macOS install (KORVANTA_SGLANG_REPO).
  std::string sglangRepository{buildDefaults().sglangRepository};

  // The application directory as set (KORVANTA_HOME; "" = the default place).
  std::string korvantaHome;
  // CUDA_VISIBLE_DEVICES; unset (all GPUs) differs from empty (none).
  std::optional<std::string> cudaVisibleDevices;
  // A forward proxy is configured for plain HTTP (http_proxy, HTTP_PROXY,
  // all_proxy or ALL_PROXY non-empty). libcurl reads the proxy variables
  // itself; the load generator's own transport needs to know it must step
  // aside for libcurl.
  bool httpProxyConfigured = false;
};

// How a variable is looked up: its value, or nullopt when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings from the variables lookup gives, over the build's defaults.
Settings fromLookup(const Lookup& lookup);
// The settings from the process environment: what the entry point reads once.
Settings fromEnvironment();

// Trimmed value of the first of the two environment variables whose trimmed
// value is non-empty; the fallback is consulted only when named; "" when neither
// has one.
std::string getEnvWithFallback(std::string_view primary, std::string_view fallback = {});

}  // namespace korvanta::settings
