#include "server/server.h"

#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/scope_guard.h"
#include "core/strings.h"
#include "server/access.h"
#include "server/bind.h"
#include "server/internal.h"

namespace korvanta::server {

namespace {

constexpr std::string_view kRunBenchPath = "/api/v1/run-bench";
constexpr std::string_view kAPIKeyPath = "/api/v1/api-key";

constexpr std::string_view kVornexPrefix = "/api/v1/vornex/";

// Refused before the body is read; the connection ends with the answer. The
// worker-network routes answer every error as a JSON object.
void refuse(const Request& req, Response& res, int status, std::string_view message) {
  if (!req.path.starts_with(kVornexPrefix)) return writeError(res, status, message);
  writeJSON(res, status, nlohmann::ordered_json{{"error", std::string(message)}});
}

// A request from another site; the worker-network panel says it in its own words.
void refuseOrigin(const Request& req, Response& res) {
  refuse(req, res, 403,
         req.path.starts_with(kVornexPrefix) ? "request origin does not match the local GUI"
                                             : "forbidden origin");
}

size_t bodyLimit(std::string_view path) {
  return path == kAPIKeyPath ? kMaxKeyBody : kMaxResultBody;
}

// Requests that change state or start work must come from our own pages:
// whatever a page of another site sends (a form, an image, a navigation) would
// otherwise act with the owner's cookie. Reading open answers is harmless from
// anywhere: the browser keeps another site from seeing them.
bool startsWork(const Request& req, const Route& route) {
  return (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") ||
         route.access != Access::Open;
}

bool needsToken(const Request& req, const Route& route) {
  switch (route.access) {
    case Access::Open:
      return false;
    case Access::Owner:
      return true;
    case Access::OwnerForCommunityList:
      return req.get_param_value("includeUnofficial") == "true";
  }
  return true;
}

bool takesMethod(const Route& route, std::string_view method) {
  if (route.methods.empty()) return true;
  if (method == "HEAD" || method == "OPTIONS") method = "GET";
  for (const auto& m : core::split(route.methods, " ")) {
    if (m == method) return true;
  }
  return false;
}

// A method that may carry a body, sent without a length or chunks: there is
// no body, and waiting for one would hold the answer until the read times out.
bool bodyWithoutLength(const Request& req) {
  bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                    req.method == "DELETE";
  return bodyMethod && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

std::string hostRefusal(int port) {
  return fmt::format(
      "forbidden host: use 127.0.0.1:{0} or localhost:{0}; an SSH tunnel must forward the same "
      "local port",
      port);
}

constexpr std::string_view kProbesBusy =
    "too many checks are running at once; try again when they have answered";

std::string_view libraryErrorText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 page not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "414 URI Too Long";
    default:
      return status >= 500 ? "internal server error" : "request refused";
  }
}

}  // namespace

// ---- responses ----

namespace {

template <typename J>
std::string encode(const J& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

std::string encodeJSON(const nlohmann::ordered_json& value) { return encode(value); }
std::string encodeJSON(const nlohmann::json& value) { return encode(value); }

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  res.status = status;
  res.set_content(encodeJSON(value), "application/json");
}

void writeJSON(Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  res.set_content(encodeJSON(value), "application/json");
}

void writeError(Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void writeHTML(Response& res, std::string html) {
  res.status = 200;
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

// ---- request checks and routing ----

bool Server::Impl::ownerRequest(const Request& req, bool& fromAddress) const {
  fromAddress = true;
  if (req.has_param("token")) return tokensEqual(req.get_param_value("token"), token);
  std::string auth = req.get_header_value("Authorization");
  if (core::hasPrefixFold(auth, "Bearer ")) return tokensEqual(core::trim(auth.substr(7)), token);
  fromAddress = false;
  return tokensEqual(cookieValue(req.get_header_value("Cookie"), tokenCookieName(port)), token);
}

const Route& Server::Impl::routeFor(const std::string& path) const {
  auto it = routes.find(path);
  return it != routes.end() ? it->second : routes.at("/");
}

core::Context Server::Impl::probeContext() const {
  return core::Context::withTimeout(life, opts.ProbeTimeLimit);
}

httplib::Server::HandlerResponse Server::Impl::guard(const Request& req, Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (!authorityAllowed(req.get_header_value("Host"), allowed)) {
    refuse(req, res, 403, hostRefusal(port));
    return HR::Handled;
  }
  const Route& route = routeFor(req.path);
  if (startsWork(req, route)) {
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      bool own = core::hasPrefixFold(origin, "http://") &&
                 origin.find('/', 7) == std::string::npos &&
                 authorityAllowed(std::string_view(origin).substr(7), allowed);
      if (!own) {
        refuseOrigin(req, res);
        return HR::Handled;
      }
    }
    if (req.has_header("Sec-Fetch-Site")) {
      std::string site = core::toLower(core::trim(req.get_header_value("Sec-Fetch-Site")));
      if (site != "same-origin" && site != "none") {
        refuseOrigin(req, res);
        return HR::Handled;
      }
    }
  }
  bool fromAddress = false;
  bool owner = ownerRequest(req, fromAddress);
  if (!owner && needsToken(req, route)) {
    refuse(req, res, 401, kNoTokenMessage);
    return HR::Handled;
  }
  // The browser keeps the token from here on; the page then drops it from its
  // address.
  if (owner && fromAddress) res.set_header("Set-Cookie", tokenCookie(port, token));
  if (req.has_header("Content-Length")) {
    size_t limit = bodyLimit(req.path);
    auto n = core::parseInt(core::trim(req.get_header_value("Content-Length")));
    if (!n || *n < 0 || static_cast<unsigned long long>(*n) > limit) {
      refuse(req, res, n && *n >= 0 ? 413 : 400,
             n && *n >= 0 ? "request body too large" : "invalid Content-Length");
      return HR::Handled;
    }
  }
  // Unknown paths keep their 404, which the fallback route answers.
  if (routes.contains(req.path) && !takesMethod(route, req.method)) {
    res.set_header("Allow", core::replaceAll(route.methods, " ", ", "));
    writeError(res, 405, route.methodRefusal);
    return HR::Handled;
  }
  if (bodyWithoutLength(req)) {
    dispatch(req, res);
    return HR::Handled;
  }
  return HR::Unhandled;
}

void Server::Impl::registerRoutes() {
  auto route = [this](void (Impl::*fn)(const Request&, Response&), Access access = Access::Open,
                      bool probes = false) -> Route {
    Route r;
    r.handle = [this, fn](const Request& req, Response& res) { (this->*fn)(req, res); };
    r.access = access;
    r.probes = probes;
    return r;
  };
  routes["/healthz"] = route(&Impl::health);
  // Results from other machines arrive here through a tunnel (bench --submit
  // --server); a stored result starts nothing.
  routes["/api/v1/benchmarks"] = route(&Impl::storeBenchmark);
  routes["/api/v1/benchmarks"].methods = "POST";
  routes["/api/v1/leaderboard"] = route(&Impl::leaderboard);
  routes["/api/v1/result"] = route(&Impl::storedResult);
  routes["/api/v1/doctor"] = route(&Impl::doctor, Access::Owner, true);
  routes["/api/v1/doctor/network"] = route(&Impl::network, Access::Owner, true);
  routes["/api/v1/fit"] = route(&Impl::fitTable, Access::OwnerForCommunityList, true);
  routes[std::string(kRunBenchPath)] = route(&Impl::runBench, Access::Owner);
  routes[std::string(kRunBenchPath)].methods = "GET POST";
  routes["/api/v1/select-dir"] = route(&Impl::selectDir, Access::Owner);
  routes[std::string(kAPIKeyPath)] = route(&Impl::apiKey, Access::Owner);
  routes[std::string(kAPIKeyPath)].methods = "GET POST";
  routes[std::string(kAPIKeyPath)].methodRefusal = "Method not allowed";
  // The page itself is static and shows no secret; what it asks for needs the
  // token, which its own first address carries and a reload finds in the cookie.
  routes["/gui"] = route(&Impl::dashboardPage);
  for (auto name : kWebAssets) {
    routes[std::string(kAssetPrefix) + std::string(name)] = route(&Impl::asset);
  }
  if (opts.VornexEnabled) {
    routes[std::string(kVornexPrefix) + "status"] = route(&Impl::vornexStatus, Access::Owner, true);
    routes[std::string(kVornexPrefix) + "models"] = route(&Impl::vornexModels, Access::Owner, true);
    routes[std::string(kVornexPrefix) + "action"] = route(&Impl::vornexAction, Access::Owner);
    routes[std::string(kVornexPrefix) + "action"].methods = "POST";
  }
  // Reads: the pages, their files and the read-only API answer GET alone.
  for (auto& [path, r] : routes) {
    if (r.methods.empty() && path != "/healthz") r.methods = "GET";
  }
  routes["/"] = route(&Impl::leaderboardPage);
  routes["/"].methods = "GET";
}

void Server::Impl::dispatch(const Request& req, Response& res) {
  const Route& route = routeFor(req.path);
  if (route.probes && probesRunning.fetch_add(1) >= probeSlots) {
    probesRunning.fetch_sub(1);
    return refuse(req, res, 503, kProbesBusy);
  }
  core::ScopeGuard slot([&] {
    if (route.probes) probesRunning.fetch_sub(1);
  });
  try {
    route.handle(req, res);
  } catch (const std::exception& e) {
    warn(std::string("[SYSTEM] Request handler failed: ") + e.what() + "\n");
    res = Response();
    writeError(res, 500, "internal server error");
  } catch (...) {
    res = Response();
    writeError(res, 500, "internal server error");
  }
}

void Server::Impl::warn(std::string_view text) const {
  if (opts.Err) {
    *opts.Err << text;
    opts.Err->flush();
  }
}

void Server::Impl::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu);
    ++tasksRunning;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard lock(tasksMu);
    --tasksRunning;
    tasksCv.notify_all();
  }).detach();
}

void Server::Impl::waitForTasks() {
  std::unique_lock lock(tasksMu);
  tasksCv.wait(lock, [&] { return tasksRunning == 0; });
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  impl_->waitForTasks();
}

std::unique_ptr<Server> New(store::DB& db, Options opts) {
  LogBroker& broker = opts.Broker ? *opts.Broker : processLogBroker();
  bool capture = opts.CaptureStderr;
  int threads = opts.Threads > 0 ? opts.Threads : 1;
  auto impl = std::make_unique<Server::Impl>(db, std::move(opts), broker);
  Server::Impl* s = impl.get();
  s->token = s->opts.Token;
  // No randomness is no server: every route that matters would be closed.
  if (s->token.empty()) s->token = newLaunchToken().value_or("");
  s->probeSlots = std::max(1, threads / 4);
  s->http.limits.headerTimeout = s->opts.HeaderTimeout;
  s->registerRoutes();

  auto& http = s->http;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  http.set_payload_max_length(kMaxResultBody);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
  // server share the port silently.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_pre_routing_handler(
      [s](const Request& req, Response& res) { return s->guard(req, res); });
  auto handler = [s](const Request& req, Response& res) { s->dispatch(req, res); };
  // Bodies are read here, within the route's limit whether or not their length
  // was stated (the library bounds only stated lengths).
  auto withBody = [s](const Request& req, Response& res, const httplib::ContentReader& read) {
    if (req.is_multipart_form_data()) return refuse(req, res, 415, "unsupported content type");
    size_t limit = bodyLimit(req.path);
    std::string body;
    bool tooLarge = false;
    bool complete = read([&](const char* data, size_t n) {
      tooLarge = body.size() + n > limit;
      if (!tooLarge) body.append(data, n);
      return !tooLarge;
    });
    if (tooLarge) return refuse(req, res, 413, "request body too large");
    if (!complete) return refuse(req, res, 400, "cannot read request body");
    Request withContent = req;
    withContent.body = std::move(body);
    s->dispatch(withContent, res);
  };
  http.Get(".*", handler);
  http.Options(".*", handler);
  http.Post(".*", withBody);
  http.Put(".*", withBody);
  http.Patch(".*", withBody);
  http.Delete(".*", withBody);
  // One request per connection: the unread body of a refused request can never
  // be taken for the next request, and idle browser connections hold no worker.
  http.set_keep_alive_max_count(1);
  // Answers the library writes itself (unreadable request, body over the limit)
  // get the same form as every other error of their route.
  http.set_error_handler([](const Request& req, Response& res) {
    if (!res.body.empty()) return;
    refuse(req, res, res.status, libraryErrorText(res.status));
  });
  http.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    writeError(res, 500, "internal server error");
  });
  if (capture) StartStderrCapture();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

core::Status Server::Listen(std::string_view address) {
  if (auto ok = validateLoopbackBind(address); !ok) return ok;
  std::string addr = core::trim(address);
  auto hp = splitHostPort(addr);
  int port = static_cast<int>(*core::parseInt(hp->port));
  auto& s = *impl_;
  if (s.port != 0) return core::fail(core::errorf("listen tcp {}: already listening", addr));
  errno = 0;
  int bound = port == 0 ? s.http.bind_to_any_port(hp->host)
                        : (s.http.bind_to_port(hp->host, port) ? port : -1);
  if (bound <= 0) {
    int e = errno;
    return core::fail(core::errorf("listen tcp {}: bind: {}", addr,
                                   e != 0 ? core::errnoText(e) : "cannot listen on address"));
  }
  // The library's backlog of 5 drops connections under a burst of requests.
  ::listen(s.http.listeningSocket(), SOMAXCONN);
  s.boundHost = hp->host;
  s.port = bound;
  s.allowed = allowedAuthorities(hp->host, bound);
  return {};
}

std::string Server::Addr() const {
  if (impl_->port == 0) return "";
  return joinHostPort(impl_->boundHost, std::to_string(impl_->port));
}

core::Status Server::Serve(const core::Context& ctx) {
  auto& s = *impl_;
  if (s.port == 0) return core::fail(core::Error("serve: the server is not listening"));
  auto id = ctx.onDone([this] { Stop(); });
  bool ok = s.life.cancelled() ? true : s.http.listen_after_bind();
  ctx.removeCallback(id);
  if (!ok && !s.life.cancelled()) {
    return core::fail(core::errorf("accept tcp {}: the listener failed", Addr()));
  }
  return {};
}

core::Status Server::ListenAndServe(const core::Context& ctx, std::string_view address) {
  if (auto ok = Listen(address); !ok) return ok;
  return Serve(ctx);
}

const std::string& Server::Token() const { return impl_->token; }

std::string Server::OwnerURL(std::string_view path) const {
  return fmt::format("http://{}{}?token={}", Addr(), path, impl_->token);
}

void Server::Stop() {
  impl_->life.cancel();
  impl_->http.closeListener();
}

}  // namespace korvanta::server
