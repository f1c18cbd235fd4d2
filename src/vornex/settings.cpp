/*
 * Reads the connector's feature switch and service addresses, taking an address from the
 * environment first and from the build settings when no variable has text.
 */
#include "vornex/settings.h"

#include "core/build_info.h"
#include "core/env.h"
#include "core/strings.h"

namespace korvanta::vornex {

bool switchEnabled(std::string_view setting) {
  std::string_view v = core::trimView(setting);
  // " FALSE " and "0" turn the connector off; "no" and the empty text leave it on.
  return !(core::equalFold(v, "false") || v == "0");
}

bool IsEnabled() { return switchEnabled(core::buildVornexSwitch()); }

std::string envWithFallback(std::string_view primary, std::string_view fallback) {
  // Trimming comes before the test, so a variable holding only blanks counts as unset and the
  // fallback is read.
  if (std::string v = core::trim(core::getEnv(primary)); !v.empty()) return v;
  if (fallback.empty()) return "";
  return core::trim(core::getEnv(fallback));
}

std::string_view BuiltinCatalogURL() { return core::buildVornCatalogURL(); }
std::string_view BuiltinModelsURL() { return core::buildVornModelsURL(); }
std::string_view BuiltinServerURL() { return core::buildVornServerURL(); }

std::string DefaultCatalogURL() {
  std::string v = envWithFallback("VORN_CATALOG_URL", "VORNEX_CATALOG_URL");
  return v.empty() ? std::string(BuiltinCatalogURL()) : v;
}

std::string DefaultModelsURL() {
  std::string v = envWithFallback("VORN_MODELS_API", "VORNEX_MODELS_API");
  return v.empty() ? std::string(BuiltinModelsURL()) : v;
}

}  // namespace korvanta::vornex
