// Shared by the server's source files: the server's state and the response
// helpers. Not part of the interface.
#pragma once

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "server/log_broker.h"
#include "server/pages.h"
#include "server/server.h"
#include "server/vornex.h"

namespace korvanta::server {

// How long a connection may take over its request head, and over each read
// and write after it.
struct ConnectionLimits {
  std::chrono::milliseconds headerTimeout{kHeaderTimeout};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(5)};
};

// httplib's server with access to its listening socket (to widen the accept
// backlog beyond the library's fixed 5).
// Also closes the listener itself, which ends the accept loop whether or not
// it has started yet (the library's stop() is lost when it comes first).
// Each connection serves one request whose head is bounded in size and time
// (connection.cpp).
class HttpServer : public httplib::Server {
 public:
  int listeningSocket() const { return svr_sock_; }
  void closeListener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  ConnectionLimits limits;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

using Request = httplib::Request;

// Where the embedded terminal widget, chart library and chart script are
// served ("/assets/xterm/xterm.js").
inline constexpr std::string_view kAssetPrefix = "/assets/";
inline constexpr std::string_view kWebAssets[] = {
    "xterm/xterm.js",          "xterm/xterm.css",     "xterm/xterm-addon-fit.js",
    "uplot/uPlot.iife.min.js", "uplot/uPlot.min.css", "charts.js"};
using Response = httplib::Response;
using RouteHandler = std::function<void(const Request&, Response&)>;

// Who may use a route (access.h).
enum class Access {
  Open,   // read-only: the leaderboard, health, the page assets, result collection
  Owner,  // the launch token
  // The fit table asks the results service only for its community list.
  OwnerForCommunityList,
};

struct Route {
  RouteHandler handle;
  Access access = Access::Open;
  // Runs probes of the machine or the network, each up to the probe time
  // limit: a few at a time, so that hung tools cannot take every worker.
  bool probes = false;
  // The methods the route takes, blank-separated ("" = any); HEAD and OPTIONS
  // go wherever GET does. Any other is answered 405 before a body is read.
  std::string_view methods;
  std::string_view methodRefusal = "method not allowed";
};

struct Server::Impl {
  store::DB& db;
  Options opts;
  LogBroker& broker;
  HttpServer http;
  std::map<std::string, Route> routes;  // exact paths
  std::string token;                    // the launch token
  std::atomic<int> probesRunning{0};
  int probeSlots = 1;

  // Ends with the server: request work and run tasks are bound to it.
  core::Context life = core::Context::withCancel(core::Context::background());

  std::string boundHost;
  int port = 0;
  std::vector<std::string> allowed;  // Host header values that name us

  // Run tasks that outlive their stream; the server waits for them at the end.
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasksRunning = 0;

  Impl(store::DB& d, Options o, LogBroker& b) : db(d), opts(std::move(o)), broker(b) {}

  void registerRoutes();
  void dispatch(const Request& req, Response& res);
  httplib::Server::HandlerResponse guard(const Request& req, Response& res);
  const Route& routeFor(const std::string& path) const;
  // The token the request proves (query, bearer header or cookie), and whether
  // it came in a form the cookie should replace.
  bool ownerRequest(const Request& req, bool& fromAddress) const;
  // The context of one route's probes: ends with the server or at the probe
  // time limit.
  core::Context probeContext() const;

  void health(const Request& req, Response& res);
  void storeBenchmark(const Request& req, Response& res);
  void leaderboard(const Request& req, Response& res);
  void storedResult(const Request& req, Response& res);
  void doctor(const Request& req, Response& res);
  void network(const Request& req, Response& res);
  void fitTable(const Request& req, Response& res);
  void runBench(const Request& req, Response& res);
  void selectDir(const Request& req, Response& res);
  void apiKey(const Request& req, Response& res);
  void dashboardPage(const Request& req, Response& res);
  void leaderboardPage(const Request& req, Response& res);
  void asset(const Request& req, Response& res);
  void vornexStatus(const Request& req, Response& res);
  void vornexModels(const Request& req, Response& res);
  void vornexAction(const Request& req, Response& res);

  void warn(std::string_view text) const;
  void startTask(std::function<void()> fn);
  void waitForTasks();
};

// JSON text as the API writes it: <, > and & as \u003c, \u003e, \u0026, invalid
// UTF-8 replaced, and a final newline.
std::string encodeJSON(const nlohmann::ordered_json& value);
std::string encodeJSON(const nlohmann::json& value);

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
void writeJSON(Response& res, int status, const nlohmann::json& value);
// A plain-text error: the message and a newline.
void writeError(Response& res, int status, std::string_view message);
void writeHTML(Response& res, std::string html);

}  // namespace korvanta::server
