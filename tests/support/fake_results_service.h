// A loopback fake of the results service and of a user's own result server:
// guest keys, report uploads and plain result uploads, each request recorded.
#pragma once

#include <fmt/core.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace korvanta::testing {

struct ResultsService {
  struct Seen {
    std::string path, key, body, contentType;
  };

  FakeService fake;
  std::mutex mu;
  std::vector<Seen> seen;
  // Reports are accepted under these keys; other keys get 401 invalid_api_key
  // with the key echoed back, as a careless service might.
  std::set<std::string> acceptedKeys;
  // Non-zero: every report is answered with this status instead, with this
  // Retry-After header when it is not empty.
  int reportStatus = 0;
  std::string retryAfter;
  // The error code of a refused key: "invalid_client_code" says the client
  // code (TOTP) was refused, not the key.
  std::string refusalCode = "invalid_api_key";
  // Not 201: guest keys are refused with this status.
  int guestKeyStatus = 201;
  int benchmarkStatus = 201;
  int guestKeys = 0;

  ResultsService() {
    fake.onPost("/api/v1/guest-keys", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      record(req);
      res.status = guestKeyStatus;
      if (guestKeyStatus != 201) {
        res.setContent(R"({"error":"unavailable"})", "application/json");
        return;
      }
      res.setContent(fmt::format(R"({{"key":"{}"}})", guestKey(++guestKeys)), "application/json");
    });
    fake.onPost("/api/v1/reports", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      record(req);
      const std::string key = req.header("X-Korvanta-Key");
      if (reportStatus != 0) {
        res.status = reportStatus;
        if (!retryAfter.empty()) res.setHeader("Retry-After", retryAfter);
        res.setContent(R"({"error":"invalid_report"})", "application/json");
      } else if (acceptedKeys.count(key) == 0) {
        res.status = 401;
        res.setContent(
            fmt::format(R"({{"error":"{}","message":"key {} is not valid"}})", refusalCode, key),
            "application/json");
      } else {
        res.status = 201;
        res.setContent(
            fmt::format(R"({{"reportId":"{}","status":"ACCEPTED"}})", reportID(reports())),
            "application/json");
      }
    });
    fake.onPost("/api/v1/benchmarks", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      record(req);
      res.status = benchmarkStatus;
    });
  }

  static std::string guestKey(int n) { return fmt::format("kv_guest_{}", n); }
  // The id of the nth accepted report (1-based).
  static std::string reportID(int n) { return fmt::format("5b6f1c9e-3d2a-4f8b-9c7e-{:012d}", n); }

  std::string url() { return fake.url(); }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& s : requests()) out.push_back(s.path);
    return out;
  }

 private:
  template <typename Req>
  void record(const Req& req) {
    seen.push_back({req.path, req.header("X-Korvanta-Key"), req.body, req.header("Content-Type")});
  }
  int reports() const {
    int n = 0;
    for (const auto& s : seen) n += s.path == "/api/v1/reports";
    return n;
  }
};

}  // namespace korvanta::testing
