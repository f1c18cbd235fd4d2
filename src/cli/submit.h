// Uploads of a finished benchmark: the plain result to a server the user names
// (a local `korvanta serve`, say), and the public report to the results service.
// The report upload never loses a report and never leaks a key: every attempt
// leaves the exact document and the service's answer (or the error) in an
// upload log, a guest key is created and cached when the user gave none, an
// expired guest key is replaced once, and a key the user gave is never dropped.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "report/client.h"
#include "report/report.h"
#include "result/result.h"
#include "settings/settings.h"

namespace korvanta::cli {

inline constexpr std::string_view kKeyFileName = "korvanta-key.json";
inline constexpr std::string_view kBenchmarksPath = "/api/v1/benchmarks";
inline constexpr std::string_view kGuestKeyUse = "korvanta bench report";

// One report upload, as the bench command asks for it.
struct KorvantaSubmission {
  result::BenchmarkResult Result;
  std::string ServerURL;        // the results service
  std::string APIKey;           // "" = the cached key, else a new guest key
  std::string ClientSecret;     // base32 TOTP secret; "" = no client code
  std::string Visibility;       // "PUBLIC", ...
  std::string KeyFile;          // "" = korvanta-key.json in the application directory
  std::string LogDir;           // "" = the application's reports directory
  settings::Settings Settings;  // where the application directory is
};

// POSTs the result as compact JSON to serverURL (trailing "/" removed) +
// "/api/v1/benchmarks"; a non-2xx answer is "submit failed with status STATUS".
core::Status submitBenchmark(const core::Context& ctx, const std::string& serverURL,
                             const result::BenchmarkResult& result);

// Checks the result may be published, obtains or reuses a key, builds and
// uploads the report and writes the upload log. An ineligible result is
// refused with the check's own error before anything is sent or written. A
// failure to write the log wins over the upload's own outcome, so a report
// that is not on disk is never reported as handled.
core::Result<report::SubmitResponse> submitKorvanta(const core::Context& ctx,
                                                    const KorvantaSubmission& request);

// The two files of one upload in dir: "korvanta-upload-NAME.json" holds the document, the same name
// with ".response.json" the answer or the error. An earlier log of the same
// name (the same model failing twice) is kept: the new pair then carries the
// report's run id in its name as well.
core::Status writeKorvantaUploadLog(const std::string& dir, const std::string& serverURL,
                                    const std::string& reportID, const std::string& status,
                                    const report::Report& report, const core::Error* uploadErr);

// Every "/", "\\", ":" and blank becomes "-".
std::string sanitizeLogName(std::string_view name);

// korvanta-key.json in the application directory.
core::Result<std::string> defaultKorvantaKeyFile(const settings::Settings& s);
// The trimmed "key" of a key file; "" when the file has none.
core::Result<std::string> readKorvantaKey(const std::string& path);
// {"key", "createdAt"} indented, 0600, its folder created 0700 when missing.
core::Status writeKorvantaKey(const std::string& path, const std::string& key);

}  // namespace korvanta::cli
