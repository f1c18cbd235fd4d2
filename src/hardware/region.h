// Whether the host is in mainland China, which decides mirrors and model sources.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace korvanta::hardware {

struct RegionOptions {
  // The user's statements: KORVANTA_REGION, KORVANTA_COUNTRY and TZ, as set.
  std::string region;
  std::string country;
  std::string timeZone;
  // Name of the local time zone ("Europe/Berlin"), "" when unknown; asked when
  // timeZone is blank.
  std::function<std::string()> localZoneName;
  // Must answer a plain GET with a JSON object carrying a two-letter "country";
  // "" = the build's default.
  std::string geoIPURL{settings::buildDefaults().geoIPURL};
  std::chrono::milliseconds lookupTimeout{2000};
};
// The settings' statements and geolocation service, the system's zone setting.
RegionOptions regionOptions(const settings::Settings& s);

// The user's statements first (region, then country), then the time zone, then
// a bounded geolocation lookup. A failed lookup means outside mainland China.
bool IsChinaMainland(const RegionOptions& opts);

// The zone name the system is set to, from /etc/localtime's link target or
// /etc/timezone under root; "" when neither says.
std::string systemZoneName(const std::string& root = "/");

}  // namespace korvanta::hardware
