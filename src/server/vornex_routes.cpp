// The worker-network panel's three routes, their JSON, and the local-only
// guard of the action route.
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "server/bind.h"
#include "server/internal.h"
#include "server/vornex.h"

namespace korvanta::server {

using nlohmann::ordered_json;

namespace {

// These limits also cover the wait for an action already running, since the controller takes its
// lock with the same context.
constexpr auto kLongActionTimeout = std::chrono::minutes(30);
constexpr auto kShortActionTimeout = std::chrono::seconds(30);
// Status runs a handful of service-manager queries and two 3-second probes.
constexpr auto kStatusTimeout = std::chrono::seconds(30);

ordered_json serviceJSON(const vornexServiceStatus& s) {
  return ordered_json{{"active", s.Active}, {"state", s.State}, {"enabled", s.Enabled}};
}

// Counters are written even when zero, so the page can rely on their keys; the model list and the
// error appear only when they hold something.
ordered_json usageJSON(const vornexUsageStatus& u) {
  ordered_json j{{"reachable", u.Reachable}, {"endpoint", u.Endpoint}};
  if (!u.Models.empty()) j["models"] = u.Models;
  j["requestsRunning"] = u.RequestsRunning;
  j["requestsWaiting"] = u.RequestsWaiting;
  j["kvCacheUsagePercent"] = u.KVCacheUsagePercent;
  j["promptTokensTotal"] = u.PromptTokensTotal;
  j["generationTokensTotal"] = u.GenerationTokensTotal;
  j["successfulRequestsTotal"] = u.SuccessfulRequestsTotal;
  j["checkedAt"] = u.CheckedAt;
  if (!u.Error.empty()) j["error"] = u.Error;
  return j;
}

// Values that come from the connector's configuration are left out when unset, with port 0 meaning
// unset. The flags and both service objects are present in each answer.
ordered_json statusJSON(const vornexStatusResponse& s) {
  ordered_json j{{"supported", s.Supported},       {"installed", s.Installed},
                 {"requiresRoot", s.RequiresRoot}, {"platform", s.Platform},
                 {"backend", s.Backend},           {"managedVLLM", s.ManagedVLLM}};
  if (!s.WorkerName.empty()) j["workerName"] = s.WorkerName;
  if (!s.ModelName.empty()) j["modelName"] = s.ModelName;
  if (s.ModelPort != 0) j["modelPort"] = s.ModelPort;
  if (!s.ServerURL.empty()) j["serverURL"] = s.ServerURL;
  j["connector"] = serviceJSON(s.Connector);
  j["vllm"] = serviceJSON(s.VLLM);
  // Usage is absent when the controller did not probe vLLM, which differs from a probe that
  // failed: that one is present with "reachable" false.
  if (s.Usage) j["usage"] = usageJSON(*s.Usage);
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
  return j;
}

ordered_json modelJSON(const vornex::Model& m) {
  return ordered_json{{"id", m.ID},
                      {"name", m.Name},
                      {"provider", m.Provider},
                      {"type", m.Type},
                      {"inputTokenPrice", m.InputTokenPrice},
                      {"outputTokenPrice", m.OutputTokenPrice},
                      {"cachedReadPrice", m.CachedReadPrice},
                      {"usageCount", m.UsageCount},
                      {"isAvailable", m.IsAvailable},
                      {"daiAvailable", m.DAIAvailable}};
}

void writeVornexJSON(Response& res, int status, const ordered_json& value) {
  writeJSON(res, status, value);
}

void writeVornexError(Response& res, int status, std::string_view message) {
  writeVornexJSON(res, status, ordered_json{{"error", std::string(message)}});
}

// The library's parse messages without their "[json.exception...] " tag.
std::string parseMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return "json: " + std::string(text);
}

std::string jsonKind(const nlohmann::json& v) { return v.is_number() ? "number" : v.type_name(); }

// The peer's host: "ip:port" and "[v6]:port" lose the port, a bare address
// stays whole, brackets go.
std::string peerHost(std::string_view remote) {
  std::string host(remote);
  if (auto hp = splitHostPort(remote)) host = hp->host;
  // "[::1]" has five characters, so the three between the brackets remain: "::1". The size test
  // keeps a lone bracket from counting as both ends.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Accepts numeric addresses only: inet_pton does not resolve names, so "localhost" gives false, as
// does an empty string.
bool isLoopbackIP(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  // The IPv6 loopback is the single address ::1. In a mapped address bytes 12 to 15 hold the IPv4
  // address, so byte 12 is its first octet.
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // ::ffff:127.x.y.z is IPv4 loopback seen through an IPv6 socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The host (with port) of an origin such as "http://127.0.0.1:8082"; "" when it
// has none ("null").
std::string originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a "user@" part. The path is already gone, so an @ inside a path cannot be mistaken for
  // it.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace

// Tests the peer's address first, then the origin if one was sent. A missing or blank origin
// passes on the address alone, because clients other than browsers usually send none.
core::Status requireLocalMutation(std::string_view remoteAddr, std::string_view hostHeader,
                                  const std::optional<std::string>& origin) {
  if (!isLoopbackIP(peerHost(remoteAddr))) {
    return core::fail(core::Error("Vornex lifecycle actions are allowed only from the local host"));
  }
  if (origin && !core::trim(*origin).empty()) {
    std::string host = originHost(core::trim(*origin));
    if (host.empty() || !core::equalFold(host, core::trim(hostHeader))) {
      return core::fail(core::Error("request origin does not match the local GUI"));
    }
  }
  return {};
}

// Decodes strictly: an unknown key or a wrong type fails the whole request, so a misspelt field is
// reported instead of ignored. Absent fields keep their defaults, which the controller later fills
// in.
core::Result<vornexActionRequest> decodeVornexActionRequest(std::string_view body) {
  if (core::trimView(body).empty()) return core::fail(core::Error("json: empty request body"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::Error(parseMessage(e)));
  }
  vornexActionRequest req;
  // A body of just "null" is accepted as a request with no fields; the controller then refuses its
  // empty action name.
  if (doc.is_null()) return req;
  if (!doc.is_object()) {
    return core::fail(
        core::errorf("json: cannot unmarshal {} into the action request", jsonKind(doc)));
  }
  // Maps each text key to its member of req. A new text field needs a row here, or its key is
  // rejected as unknown; keys match by exact case.
  std::pair<const char*, std::string*> texts[] = {
      {"action", &req.Action},       {"engine", &req.Engine},
      {"apiKey", &req.APIKey},       {"workerName", &req.WorkerName},
      {"modelName", &req.ModelName}, {"modelRef", &req.ModelRef},
      {"vllmPath", &req.VLLMPath},   {"serverURL", &req.ServerURL},
      {"modelsURL", &req.ModelsURL}, {"modelService", &req.ModelService},
  };
  // The library keeps object keys sorted, so with several bad fields the error names the first in
  // that order, not the first in the body.
  for (const auto& [key, value] : doc.items()) {
    // Null leaves a known field at its default, but an unknown key is an error even when its value
    // is null.
    if (value.is_null()) {
      bool known = key == "modelPort";
      for (const auto& t : texts) known = known || key == t.first;
      if (!known) return core::fail(core::errorf("json: unknown field {}", core::quote(key)));
      continue;
    }
    if (key == "modelPort") {
      // Unsigned and signed values are tested apart, because one above the int64_t range would
      // change its value if read as signed. 2147483648 is refused, 8000.0 is refused as a float,
      // and -1 fits and later counts as unset.
      bool fits = value.is_number_unsigned()
                      ? value.get<uint64_t>() <= uint64_t{INT32_MAX}
                      : value.is_number_integer() && value.get<int64_t>() >= INT32_MIN &&
                            value.get<int64_t>() <= INT32_MAX;
      if (!fits) {
        return core::fail(core::errorf("json: cannot unmarshal {} into field modelPort of type int",
                                       jsonKind(value)));
      }
      // The range test above makes this narrowing exact.
      req.ModelPort = static_cast<int>(value.get<int64_t>());
      continue;
    }
    std::string* target = nullptr;
    for (const auto& t : texts) {
      if (key == t.first) target = t.second;
    }
    if (!target) return core::fail(core::errorf("json: unknown field {}", core::quote(key)));
    if (!value.is_string()) {
      return core::fail(core::errorf("json: cannot unmarshal {} into field {} of type string",
                                     jsonKind(value), key));
    }
    *target = value.get<std::string>();
  }
  return req;
}

void Server::Impl::vornexStatus(const Request& req, Response& res) {
  if (req.method != "GET") return writeError(res, 405, "method not allowed");
  if (!opts.Vornex)
    return writeVornexError(res, 500, "the worker-network controller is not configured");
  // The deadline is derived from life, so the queries end when life does, even before the 30
  // seconds are up.
  auto ctx = core::Context::withTimeout(life, kStatusTimeout);
  writeVornexJSON(res, 200, statusJSON(opts.Vornex->Status(ctx)));
}

void Server::Impl::vornexModels(const Request& req, Response& res) {
  if (req.method != "GET") return writeError(res, 405, "method not allowed");
  if (!opts.Vornex)
    return writeVornexError(res, 502, "the worker-network controller is not configured");
  // Passes life itself, without the deadline that the other two routes add.
  auto models = opts.Vornex->Models(life);
  if (!models) return writeVornexError(res, 502, models.error().message());
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& m : *models) out.push_back(modelJSON(m));
  writeVornexJSON(res, 200, out);
}

// The local-only test comes before the body is decoded, so a remote caller gets 403 whatever it
// sent. After that the names are normalised and the controller does the rest.
void Server::Impl::vornexAction(const Request& req, Response& res) {
  if (req.method != "POST") return writeError(res, 405, "method not allowed");
  std::optional<std::string> origin;
  // Keeps a missing header apart from an empty one, since get_header_value returns an empty string
  // for both.
  if (req.has_header("Origin")) origin = req.get_header_value("Origin");
  if (auto ok = requireLocalMutation(req.remote_addr, req.get_header_value("Host"), origin); !ok) {
    return writeVornexError(res, 403, ok.error().message());
  }
  auto decoded = decodeVornexActionRequest(req.body);
  if (!decoded) return writeVornexError(res, 400, decoded.error().message());
  vornexActionRequest action = std::move(*decoded);
  // The controller compares action names exactly, so " Start " has to become "start" here; the
  // name also decides the time limit below.
  action.Action = core::toLower(core::trim(action.Action));
  action.Engine = core::toLower(core::trim(action.Engine));
  if (action.Engine.empty()) action.Engine = "vllm";
  if (!opts.Vornex) {
    // Carries an empty "output" so that this answer has the same two keys as a failed action.
    return writeVornexJSON(res, 400,
                           ordered_json{{"error",
                                         "the worker-network controller is not "
                                         "configured"},
                                        {"output", ""}});
  }
  bool isLong = action.Action == "install" || action.Action == "upgrade";
  auto ctx = core::Context::withTimeout(life, isLong ? core::Clock::duration(kLongActionTimeout)
                                                     : core::Clock::duration(kShortActionTimeout));
  vornexOutput out = opts.Vornex->Action(ctx, action);
  // A failed action still returns its output, which often holds the child's own explanation.
  if (!out.ok()) {
    return writeVornexJSON(
        res, 400, ordered_json{{"error", out.status.error().message()}, {"output", out.output}});
  }
  writeVornexJSON(res, 200, ordered_json{{"status", "ok"}, {"output", out.output}});
}

}  // namespace korvanta::server
