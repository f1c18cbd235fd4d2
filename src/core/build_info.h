// Values fixed when the program is built (the CMake cache settings of the same
// names). They live in one generated source file rather than in compile
// definitions, so that changing one rebuilds that file and relinks, nothing
// more.
#pragma once

#include <string_view>

namespace korvanta::core {

// KORVANTA_VERSION: the version text printed and sent with reports.
std::string_view buildVersion();
// KORVANTA_VORNEX_ENABLED: the worker-network connector switch, as given.
std::string_view buildVornexSwitch();
// KORVANTA_VORN_CATALOG_URL, KORVANTA_VORN_MODELS_URL, KORVANTA_VORN_SERVER_URL:
// the worker network's default addresses.
std::string_view buildVornCatalogURL();
std::string_view buildVornModelsURL();
std::string_view buildVornServerURL();
// The other outside services' default addresses: KORVANTA_DEFAULT_HF_ENDPOINT,
// KORVANTA_DEFAULT_MODELSCOPE_ENDPOINT, KORVANTA_RESULTS_SERVICE,
// KORVANTA_DEFAULT_OPENROUTER_MODELS_URL, KORVANTA_DEFAULT_GEOIP_URL,
// KORVANTA_DEFAULT_GITHUB_API, KORVANTA_DEFAULT_SGLANG_REPO. Read them through
// settings::buildDefaults().
std::string_view buildHuggingFaceEndpoint();
std::string_view buildModelScopeEndpoint();
std::string_view buildResultsServiceURL();
std::string_view buildOpenRouterModelsURL();
std::string_view buildGeoIPURL();
std::string_view buildGitHubAPIURL();
std::string_view buildSGLangRepository();

}  // namespace korvanta::core
