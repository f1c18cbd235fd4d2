#include "vornex/settings.h"

#include "core/env.h"
#include "core/strings.h"

namespace korvanta::vornex {

bool switchEnabled(std::string_view setting) {
  std::string_view v = core::trimView(setting);
  return !(core::equalFold(v, "false") || v == "0");
}

bool IsEnabled() { return switchEnabled(KORVANTA_VORNEX_SWITCH); }

std::string envWithFallback(std::string_view primary, std::string_view fallback) {
  if (std::string v = core::trim(core::getEnv(primary)); !v.empty()) return v;
  if (fallback.empty()) return "";
  return core::trim(core::getEnv(fallback));
}

std::string_view BuiltinCatalogURL() { return KORVANTA_VORN_CATALOG_URL; }
std::string_view BuiltinModelsURL() { return KORVANTA_VORN_MODELS_URL; }
std::string_view BuiltinServerURL() { return KORVANTA_VORN_SERVER_URL; }

std::string DefaultCatalogURL() {
  std::string v = envWithFallback("VORN_CATALOG_URL", "VORNEX_CATALOG_URL");
  return v.empty() ? std::string(BuiltinCatalogURL()) : v;
}

std::string DefaultModelsURL() {
  std::string v = envWithFallback("VORN_MODELS_API", "VORNEX_MODELS_API");
  return v.empty() ? std::string(BuiltinModelsURL()) : v;
}

}  // namespace korvanta::vornex
