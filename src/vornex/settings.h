// The connector's feature switch and the addresses of the worker network's
// services. Addresses are build settings that the environment can override.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::vornex {

// False when the text, trimmed, is "false" in any case or "0"; anything else
// (empty included) leaves the connector on.
bool switchEnabled(std::string_view setting);

// The build's switch (KORVANTA_VORNEX_ENABLED at configure time).
bool IsEnabled();
inline bool Enabled() { return IsEnabled(); }

// Trimmed value of the first of the two variables that is non-blank, else "".
std::string envWithFallback(std::string_view primary, std::string_view fallback);

// Build-time defaults.
std::string_view BuiltinCatalogURL();
std::string_view BuiltinModelsURL();
std::string_view BuiltinServerURL();

// VORN_CATALOG_URL, then VORNEX_CATALOG_URL, else the built-in catalog URL.
std::string DefaultCatalogURL();
// VORN_MODELS_API, then VORNEX_MODELS_API, else the built-in GraphQL model API URL.
std::string DefaultModelsURL();

}  // namespace korvanta::vornex
