// Whether the host is in mainland China, which decides mirrors and model sources.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::hardware {

// Used when KORVANTA_GEOIP_URL is not set; must answer a plain GET with a JSON
// object carrying a two-letter "country".
inline constexpr std::string_view kDefaultGeoIPURL = "https://ipinfo.io/json";

struct RegionOptions {
  std::function<std::optional<std::string>(std::string_view)> lookupEnv;
  // Name of the local time zone ("Europe/Berlin"), "" when unknown.
  std::function<std::string()> localZoneName;
  // "" = KORVANTA_GEOIP_URL from lookupEnv, else kDefaultGeoIPURL.
  std::string geoIPURL;
  std::chrono::milliseconds lookupTimeout{2000};
};
// Process environment, the system's zone setting, the configured address.
RegionOptions defaultRegionOptions();

// Environment first (KORVANTA_REGION, KORVANTA_COUNTRY), then the time zone, then
// a bounded geolocation lookup. A failed lookup means outside mainland China.
bool IsChinaMainland();
bool IsChinaMainland(const RegionOptions& opts);

// The zone name the system is set to, from /etc/localtime's link target or
// /etc/timezone under root; "" when neither says.
std::string systemZoneName(const std::string& root = "/");

}  // namespace korvanta::hardware
