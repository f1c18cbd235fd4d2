// Uploads of a finished benchmark: the plain result to a server the user names
// (a local `korvanta serve`, say), and the public report to the results service.
// The report upload never loses a report, a key or an accepted answer, and never
// leaks a key: every attempt leaves the exact document and the service's answer
// (or the error) in an upload log, a guest key is created and cached when the
// user gave none, a refused guest key is replaced once, and a key the user gave
// (flag, environment, or saved by `korvanta login`) is never deleted or replaced.
#pragma once

#include <functional>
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

// Whose key a key file holds: a guest key the program asked for and may
// replace, or the user's own (written by `korvanta login`, or by a version
// that did not mark its files), which only the user replaces.
enum class KeyKind { User, Guest };

struct StoredKey {
  std::string Key;  // trimmed; "" when the file has none
  KeyKind Kind = KeyKind::User;
};

// One report upload, as the bench command asks for it.
struct KorvantaSubmission {
  result::BenchmarkResult Result;
  std::string ServerURL;        // the results service
  std::string APIKey;           // "" = the cached key, else a new guest key
  std::string APIKeySource;     // where APIKey came from, named when it is refused
  std::string ClientSecret;     // base32 TOTP secret; "" = no client code
  std::string Visibility;       // "PUBLIC", ...
  std::string KeyFile;          // "" = korvanta-key.json in the application directory
  std::string LogDir;           // "" = the application's reports directory
  settings::Settings Settings;  // where the application directory is
  // Lines for the user while the upload goes on: a wait the service asked
  // for, and warnings that do not change the outcome (a key or log that could
  // not be saved). Empty: they are dropped.
  std::function<void(std::string_view)> Say;
};

// POSTs the result as compact JSON to serverURL (trailing "/" removed) +
// "/api/v1/benchmarks"; a non-2xx answer is "submit failed with status STATUS".
core::Status submitBenchmark(const core::Context& ctx, const std::string& serverURL,
                             const result::BenchmarkResult& result);

// Checks the result may be published, obtains or reuses a key, builds and
// uploads the report and writes the upload log. An ineligible result is
// refused with the check's own error before anything is sent or written. An
// accepted report is returned as accepted even when its log cannot be
// written (that is said through Say): the service holds it, and a rerun
// would only send it twice. A refused key of the user's is an error that
// names where the key came from.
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
// The key of a key file and whose it is.
core::Result<StoredKey> readKorvantaKeyFile(const std::string& path);
// The trimmed "key" of a key file; "" when the file has none.
core::Result<std::string> readKorvantaKey(const std::string& path);
// {"key", "createdAt", "kind"} indented, 0600, replaced atomically, its folder
// created 0700 when missing.
core::Status writeKorvantaKey(const std::string& path, const std::string& key,
                              KeyKind kind = KeyKind::User);
// Whether anyone but the owner may read the file (a regular file only).
bool readableByOthers(const std::string& path);

}  // namespace korvanta::cli
