/*
 * Decides whether the host counts as being in mainland China, going from explicit statements to a
 * network request. IsChinaMainland stops at the first source that settles the question: a region
 * or country that is set settles it either way, while a time zone can only settle it as yes.
 * regionOptions fills the inputs from the settings, and systemZoneName supplies the zone when they
 * name none.
 */
#include "hardware/region.h"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_bounds.h"
#include "core/strings.h"

namespace korvanta::hardware {

namespace {

constexpr std::array<std::string_view, 6> kMainlandZones = {
    "Asia/Shanghai", "Asia/Chongqing", "Asia/Harbin", "Asia/Kashgar", "Asia/Urumqi", "PRC"};

core::Result<std::string> lookupCountry(const std::string& url, std::chrono::milliseconds timeout) {
  core::http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.maxBody = 4096;
  req.truncate = true;
  auto resp = core::http::send(core::Context::background(), req);
  if (!resp) return core::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::fail(core::errorf("country lookup returned HTTP {}", resp->status));
  }
  // Has to come before the parse, so that excessive nesting is turned down before the parser meets
  // it.
  if (auto st = core::checkJSONDepth(resp->body); !st) {
    return core::fail(core::wrap(st.error(), "country lookup"));
  }
  std::string country;
  try {
    auto j = nlohmann::json::parse(resp->body);
    // A JSON null is let through like an object without a country; both leave the text empty and
    // fail the letter check below.
    if (!j.is_object() && !j.is_null()) throw std::runtime_error("expected a JSON object");
    if (j.is_object()) {
      if (auto it = j.find("country"); it != j.end() && !it->is_null()) {
        // A country that is not a string makes get throw, which the handler turns into an error.
        country = it->get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return core::fail(core::wrap(core::Error(e.what()), "decode country lookup"));
  }
  std::string code = core::toUpper(core::trim(country));
  // " de" has become "DE" and passes; "DEU" fails on its length.
  bool letters = code.size() == 2;
  for (char c : code) letters = letters && c >= 'A' && c <= 'Z';
  if (!letters) {
    return core::fail(
        core::errorf("country lookup returned invalid country {}", core::quote(code)));
  }
  return code;
}

}  // namespace

RegionOptions regionOptions(const settings::Settings& s) {
  RegionOptions o;
  o.region = s.region;
  o.country = s.country;
  o.timeZone = s.timeZone;
  o.localZoneName = [] { return systemZoneName(); };
  o.geoIPURL = s.geoIPURL;
  return o;
}

bool IsChinaMainland(const RegionOptions& opts) {
  std::string region = core::toLower(core::trim(opts.region));
  // Any region that is not blank decides, so "eu" returns false without a look at the country, the
  // zone or the network.
  if (!region.empty()) {
    return region == "cn" || region == "china" || region == "mainland" ||
           region == "mainland-china";
  }
  std::string country = core::toUpper(core::trim(opts.country));
  if (!country.empty()) return country == "CN";

  std::string zone = core::trim(opts.timeZone);
  if (zone.empty() && opts.localZoneName) zone = opts.localZoneName();
  // Only a match ends the search. With "Europe/Berlin" the lookup below still runs.
  for (auto z : kMainlandZones) {
    if (zone == z) return true;
  }

  std::string url = opts.geoIPURL;
  if (url.empty()) url = std::string(settings::buildDefaults().geoIPURL);
  auto code = lookupCountry(url, opts.lookupTimeout);
  return code && *code == "CN";
}

std::string systemZoneName(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path localtime = fs::path(root) / "etc/localtime";
  fs::path target = fs::read_symlink(localtime, ec);
  if (!ec) {
    std::string t = target.generic_string();
    auto pos = t.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": /usr/share/zoneinfo/Asia/Shanghai gives "Asia/Shanghai".
    if (pos != std::string::npos) return t.substr(pos + 9);
  }
  // Reached when localtime is not a link, for example a copied zone file, or its target lies
  // outside a zoneinfo directory.
  if (auto text = core::readFileLimited(fs::path(root) / "etc/timezone", 4096)) {
    return core::trim(*text);
  }
  return "";
}

}  // namespace korvanta::hardware
