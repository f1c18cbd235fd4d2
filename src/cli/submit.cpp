#include "cli/submit.h"

#include <fmt/core.h>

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
#include "report/errors.h"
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
// The key file's mark of whose key it holds.
constexpr std::string_view kGuestKind = "guest";
constexpr std::string_view kUserKind = "user";
// How the bench command names a key given on its command line.
constexpr std::string_view kAPIKeyFlag = "--korvanta-api-key";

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

// The key to upload with and whose it is.
struct Key {
  std::string value;
  bool guest = false;  // the program's own, replaced when the service refuses it
  std::string source;  // named when the service refuses a key of the user's
  std::string file;    // where a guest key is kept
};

void say(const KorvantaSubmission& req, std::string_view line) {
  if (req.Say) req.Say(line);
}

core::Result<std::string> keyFilePath(const KorvantaSubmission& req) {
  if (!core::trim(req.KeyFile).empty()) return req.KeyFile;
  return defaultKorvantaKeyFile(req.Settings);
}

// A new guest key, cached in the key file for the next upload. A cache that
// cannot be written costs the next upload a new key, not this one its upload.
core::Result<std::string> newGuestKey(const core::Context& ctx, const report::Client& client,
                                      const KorvantaSubmission& req, const std::string& keyFile) {
  auto key = client.CreateGuestKey(ctx, kGuestKeyUse);
  if (!key) return key;
  if (auto s = writeKorvantaKey(keyFile, *key, KeyKind::Guest); !s) {
    say(req, fmt::format("[!] The new guest key could not be saved, so the next upload asks for "
                         "another: {}",
                         s.error().message()));
  }
  return key;
}

core::Result<Key> resolveKey(const core::Context& ctx, const report::Client& client,
                             const KorvantaSubmission& req) {
  if (!core::trim(req.APIKey).empty()) {
    const std::string source = core::trim(req.APIKeySource);
    return Key{req.APIKey, false, source.empty() ? std::string(kAPIKeyFlag) : source, ""};
  }
  auto file = keyFilePath(req);
  if (!file) return core::fail(file.error());
  if (auto stored = readKorvantaKeyFile(*file); stored && !stored->Key.empty()) {
    return Key{stored->Key, stored->Kind == KeyKind::Guest, "the key file " + *file, *file};
  }
  auto guest = newGuestKey(ctx, client, req, *file);
  if (!guest) return core::fail(guest.error());
  return Key{*guest, true, "", *file};
}

// A refused guest key is replaced once; the refused one stays in its file
// until a new one is there to take its place. A key of the user's is theirs
// to fix: the error says which one it was.
core::Result<report::SubmitResponse> afterRefusal(const core::Context& ctx,
                                                  const report::Client& client,
                                                  const KorvantaSubmission& req, Key& key,
                                                  const report::Report& rep,
                                                  core::Result<report::SubmitResponse> first) {
  if (first || !report::isKeyRefused(first.error())) return first;
  if (!key.guest) {
    return core::fail(core::wrap(first.error(),
                                 "the results service refused the API key from {}; check it, or "
                                 "save a new one with `korvanta login`",
                                 key.source));
  }
  auto guest = newGuestKey(ctx, client, req, key.file);
  if (!guest) return first;
  key.value = *guest;
  return client.SubmitReport(ctx, key.value, rep);
}

// The log in the request's folder, else the application's reports folder.
core::Status logUpload(const KorvantaSubmission& req, const report::Report& rep,
                       const core::Result<report::SubmitResponse>& sent,
                       const core::Error* uploadErr) {
  std::string logDir = req.LogDir;
  if (core::trim(logDir).empty()) {
    auto reports = appdirs::ReportsDir(req.Settings);
    if (!reports) return core::fail(reports.error());
    logDir = *reports;
  }
  return writeKorvantaUploadLog(logDir, req.ServerURL, sent ? sent->ReportID : "",
                                sent ? sent->Status : "", rep, uploadErr);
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
  client.Say = req.Say;

  auto key = resolveKey(ctx, client, req);
  if (!key) return core::fail(redacted(key.error(), {req.APIKey, req.ClientSecret}));
  const std::string firstKey = key->value;
  const report::Report rep = report::BuildReport(req.Result, versionText(), req.Visibility, {});
  auto sent = afterRefusal(ctx, client, req, *key, rep, client.SubmitReport(ctx, key->value, rep));

  std::optional<core::Error> uploadErr;
  if (!sent) uploadErr = redacted(sent.error(), {firstKey, key->value, req.ClientSecret});
  auto logged = logUpload(req, rep, sent, uploadErr ? &*uploadErr : nullptr);
  if (sent) {
    // The service holds the report: that is the outcome, whatever the disk says.
    if (!logged) {
      say(req, fmt::format("[!] The report was accepted, but its upload log could not be "
                           "written: {}",
                           logged.error().message()));
    }
    return *sent;
  }
  if (!logged) {
    return core::fail(core::Error(fmt::format("{}; the upload log could not be written either: {}",
                                              uploadErr->message(), logged.error().message()))
                          .withCause(*uploadErr));
  }
  return core::fail(*uploadErr);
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

core::Result<StoredKey> readKorvantaKeyFile(const std::string& path) {
  auto text = core::readFileLimited(path, kMaxKeyFileBytes);
  if (!text) return core::fail(text.error());
  // A damaged file may hold part of a key: its parse error is not repeated.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return core::fail(core::errorf("key file {} is not valid JSON", path));
  if (!j.is_object()) return core::fail(core::errorf("key file {} is not a JSON object", path));
  StoredKey stored;
  // Only the program's own mark makes a guest key; anything else is the user's.
  if (auto kind = j.find("kind"); kind != j.end() && kind->is_string() && *kind == kGuestKind) {
    stored.Kind = KeyKind::Guest;
  }
  auto it = j.find("key");
  if (it == j.end() || it->is_null()) return stored;
  if (!it->is_string()) return core::fail(core::errorf("key file {} has no text key", path));
  stored.Key = core::trim(it->get<std::string>());
  return stored;
}

core::Result<std::string> readKorvantaKey(const std::string& path) {
  auto stored = readKorvantaKeyFile(path);
  if (!stored) return core::fail(stored.error());
  return stored->Key;
}

core::Status writeKorvantaKey(const std::string& path, const std::string& key, KeyKind kind) {
  const fs::path p(path);
  if (p.has_parent_path()) {
    if (auto s = core::makeDirs(p.parent_path(), 0700); !s) return s;
  }
  Json j;
  j["key"] = key;
  j["createdAt"] = now();
  j["kind"] = kind == KeyKind::Guest ? kGuestKind : kUserKind;
  return writeOwnedFile(p, j.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool readableByOthers(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  return (st.permissions() & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none;
}

}  // namespace korvanta::cli
