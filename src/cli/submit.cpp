#include "cli/submit.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "appdirs/appdirs.h"
#include "cli/first_value.h"
#include "cli/runner.h"
#include "core/files.h"
#include "core/http.h"
#include "core/strings.h"
#include "core/time.h"
#include "report/validate.h"

namespace korvanta::cli {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One deadline covers the key, the upload and the retry with a new key.
constexpr auto kSubmitDeadline = 30s;
constexpr auto kPlainUploadTimeout = 30s;
constexpr size_t kMaxKeyFileBytes = 64u << 10;
constexpr std::string_view kRedacted = "[REDACTED_SECRET]";

using Json = nlohmann::ordered_json;

std::string now() { return core::formatRFC3339(std::chrono::system_clock::now()); }

// The error with every secret taken out of its text. The client already
// redacts what the service echoes; this also covers texts from anywhere else
// on their way to the terminal or an upload log.
core::Error redacted(const core::Error& err, const std::vector<std::string>& secrets) {
  std::string text = err.message();
  bool changed = false;
  for (const auto& s : secrets) {
    if (core::trim(s).empty() || !core::contains(text, s)) continue;
    text = core::replaceAll(text, s, kRedacted);
    changed = true;
  }
  return changed ? core::Error(text) : err;
}

// Writes data (plus a final line break) into a file of its own, 0600.
core::Status writeOwnedFile(const fs::path& path, const std::string& data) {
  return core::writeFileAtomic(path, data + "\n", 0600);
}

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The document's file name; a name already taken keeps its log, and the new
// one is told apart by the report's run id.
fs::path reportLogPath(const fs::path& dir, const report::Report& rep, const std::string& id) {
  const std::string name = sanitizeLogName(firstNonEmpty({id, rep.Model.Name, rep.ClientRunID}));
  fs::path path = dir / ("korvanta-upload-" + name + ".json");
  if (taken(path) && !rep.ClientRunID.empty() && name != sanitizeLogName(rep.ClientRunID)) {
    path = dir / ("korvanta-upload-" + name + "-" + sanitizeLogName(rep.ClientRunID) + ".json");
  }
  return path;
}

// The key to upload with and where it came from.
struct Key {
  std::string value;
  bool fromRequest = false;
  std::string file;  // the key file, when it did not come from the request
};

core::Result<std::string> keyFilePath(const KorvantaSubmission& req) {
  if (!core::trim(req.KeyFile).empty()) return req.KeyFile;
  return defaultKorvantaKeyFile(req.Settings);
}

// A new guest key, cached in the key file for the next upload.
core::Result<std::string> newGuestKey(const core::Context& ctx, const report::Client& client,
                                      const std::string& keyFile) {
  auto key = client.CreateGuestKey(ctx, kGuestKeyUse);
  if (!key) return key;
  if (auto s = writeKorvantaKey(keyFile, *key); !s) return core::fail(s.error());
  return key;
}

core::Result<Key> resolveKey(const core::Context& ctx, const report::Client& client,
                             const KorvantaSubmission& req) {
  if (!core::trim(req.APIKey).empty()) return Key{req.APIKey, true, ""};
  auto file = keyFilePath(req);
  if (!file) return core::fail(file.error());
  if (auto stored = readKorvantaKey(*file); stored && !stored->empty()) {
    return Key{*stored, false, *file};
  }
  auto guest = newGuestKey(ctx, client, *file);
  if (!guest) return core::fail(guest.error());
  return Key{*guest, false, *file};
}

// A cached key the service no longer accepts (an expired or revoked guest key)
// is replaced once; a key the user gave is theirs to fix.
core::Result<report::SubmitResponse> retryWithNewGuestKey(
    const core::Context& ctx, const report::Client& client, Key& key, const report::Report& rep,
    core::Result<report::SubmitResponse> first) {
  if (first || key.fromRequest || !core::contains(first.error().message(), "status 401")) {
    return first;
  }
  std::error_code ec;
  fs::remove(key.file, ec);
  auto guest = client.CreateGuestKey(ctx, kGuestKeyUse);
  if (!guest) return first;
  (void)writeKorvantaKey(key.file, *guest);  // the upload matters more than the cache
  key.value = *guest;
  return client.SubmitReport(ctx, key.value, rep);
}

}  // namespace

std::string sanitizeLogName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '-';
  }
  return out;
}

core::Status submitBenchmark(const core::Context& ctx, const std::string& serverURL,
                             const result::BenchmarkResult& result) {
  core::http::Request req;
  req.method = "POST";
  req.url = core::trimRight(serverURL, "/") + std::string(kBenchmarksPath);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = result::toJSON(result);
  req.timeout = kPlainUploadTimeout;
  // Only the status matters; the body is not kept.
  req.maxBody = 4096;
  req.truncate = true;
  auto resp = core::http::send(ctx, req);
  if (!resp) return core::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::fail(core::errorf("submit failed with status {}", resp->statusText));
  }
  return {};
}

core::Result<report::SubmitResponse> submitKorvanta(const core::Context& parent,
                                                    const KorvantaSubmission& req) {
  if (auto ok = report::ValidateResultForSubmission(req.Result); !ok) return core::fail(ok.error());
  const auto ctx = core::Context::withTimeout(parent, kSubmitDeadline);
  report::Client client;
  client.BaseURL = req.ServerURL;
  client.ClientSecret = req.ClientSecret;

  auto key = resolveKey(ctx, client, req);
  if (!key) return core::fail(redacted(key.error(), {req.APIKey, req.ClientSecret}));
  const std::string firstKey = key->value;
  const report::Report rep = report::BuildReport(req.Result, versionText(), req.Visibility, {});
  auto sent =
      retryWithNewGuestKey(ctx, client, *key, rep, client.SubmitReport(ctx, key->value, rep));

  std::optional<core::Error> uploadErr;
  if (!sent) uploadErr = redacted(sent.error(), {firstKey, key->value, req.ClientSecret});
  const std::string id = sent ? sent->ReportID : "";
  const std::string status = sent ? sent->Status : "";
  std::string logDir = req.LogDir;
  if (core::trim(logDir).empty()) {
    auto reports = appdirs::ReportsDir(req.Settings);
    if (!reports) return core::fail(reports.error());
    logDir = *reports;
  }
  if (auto s = writeKorvantaUploadLog(logDir, req.ServerURL, id, status, rep,
                                      uploadErr ? &*uploadErr : nullptr);
      !s) {
    return core::fail(s.error());
  }
  if (uploadErr) return core::fail(*uploadErr);
  return *sent;
}

core::Status writeKorvantaUploadLog(const std::string& dir, const std::string& serverURL,
                                    const std::string& reportID, const std::string& status,
                                    const report::Report& rep, const core::Error* uploadErr) {
  if (auto s = core::makeDirs(dir, 0700); !s) return s;
  const fs::path reportPath = reportLogPath(dir, rep, reportID);
  if (auto s = writeOwnedFile(reportPath, report::toJSONIndent(rep)); !s) return s;

  Json answer;
  answer["loggedAt"] = now();
  answer["server"] = serverURL;
  answer["response"] = Json{{"reportId", reportID}, {"status", status}};
  if (uploadErr) answer["error"] = uploadErr->message();
  std::string responseName = reportPath.filename().string();
  responseName.replace(responseName.size() - 5, 5, ".response.json");
  return writeOwnedFile(reportPath.parent_path() / responseName,
                        answer.dump(2, ' ', false, Json::error_handler_t::replace));
}

core::Result<std::string> defaultKorvantaKeyFile(const settings::Settings& s) {
  return appdirs::File(s, kKeyFileName);
}

core::Result<std::string> readKorvantaKey(const std::string& path) {
  auto text = core::readFileLimited(path, kMaxKeyFileBytes);
  if (!text) return core::fail(text.error());
  // A damaged file may hold part of a key: its parse error is not repeated.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return core::fail(core::errorf("key file {} is not valid JSON", path));
  if (!j.is_object()) return core::fail(core::errorf("key file {} is not a JSON object", path));
  auto it = j.find("key");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::fail(core::errorf("key file {} has no text key", path));
  return core::trim(it->get<std::string>());
}

core::Status writeKorvantaKey(const std::string& path, const std::string& key) {
  const fs::path p(path);
  if (p.has_parent_path()) {
    if (auto s = core::makeDirs(p.parent_path(), 0700); !s) return s;
  }
  Json j;
  j["key"] = key;
  j["createdAt"] = now();
  return writeOwnedFile(p, j.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace korvanta::cli
