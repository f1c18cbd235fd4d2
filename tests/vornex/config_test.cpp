/*
 * Tests the worker configuration and the places it is kept in. One part covers the value itself:
 * validation, writing to JSON and parsing back. Another writes real files below a temporary root
 * and checks which of them readConfig() picks and how it words a failure. The rest hands a
 * platform name and a home folder to the path functions; as the platform is an argument, the
 * Windows and macOS results can be checked on another host.
 */
#include "vornex/config.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"
#include "vornex/paths.h"

namespace korvanta::vornex {
namespace {

// Fields are filled by position: server URL, API key, worker name, model name, model port. Several
// tests start from this value and change one field.
Config valid() { return {"http://worker.example:8080", "key", "w1", "qwen3.5-9b", 8000}; }

TEST(VornexConfig, ValidateReportsFirstFailingRule) {
  // The order of the rules shows in "blank", where every field is wrong and the URL is the one
  // reported; key, worker, model and port are each tested with a correct URL. Ports 1 and 65535
  // pass, 0 and 65536 just miss. A key of one space or a worker name of one tab counts as blank.
  struct Case {
    const char* name;
    Config cfg;
    const char* error;  // "" = valid
  } cases[] = {
      {"valid", valid(), ""},
      {"https with path", {"https://h/x", "k", "w", "m", 1}, ""},
      {"ipv6 host", {"http://[::1]:9000", "k", "w", "m", 65535}, ""},
      {"no scheme",
       {"worker.example:8080", "k", "w", "m", 8000},
       R"(server URL "worker.example:8080" is invalid)"},
      {"no host", {"http://:8080", "k", "w", "m", 8000}, R"(server URL "http://:8080" is invalid)"},
      {"relative", {"/api", "k", "w", "m", 8000}, R"(server URL "/api" is invalid)"},
      {"blank", {"", "", "", "", 0}, R"(server URL "" is invalid)"},
      {"space in host", {"http://a b", "k", "w", "m", 1}, R"(server URL "http://a b" is invalid)"},
      {"bad port", {"http://h:x", "k", "w", "m", 1}, R"(server URL "http://h:x" is invalid)"},
      {"blank key", {"http://h", " ", "w", "m", 1}, "API key is required"},
      {"blank worker", {"http://h", "k", "\t", "m", 1}, "worker name is required"},
      {"blank model", {"http://h", "k", "w", "", 1}, "model name is required"},
      {"port 0", {"http://h", "k", "w", "m", 0}, "model port must be between 1 and 65535"},
      {"port 65536", {"http://h", "k", "w", "m", 65536}, "model port must be between 1 and 65535"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.cfg.Validate();
    if (std::string(tc.error).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.error);
    }
  }
}

TEST(VornexConfig, JSONWritesKeysInFileOrderAndRoundTrips) {
  Config c = valid();
  c.APIKey = "k\"<&>";
  auto doc = c.JSON();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(*doc,
            "{\n  \"server_url\": \"http://worker.example:8080\",\n  \"api_key\": \"k\\\"<&>\",\n"
            "  \"worker_name\": \"w1\",\n  \"model_name\": \"qwen3.5-9b\",\n"
            "  \"model_port\": 8000\n}");
  auto back = parseConfig(*doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(VornexConfig, JSONRefusesInvalidConfig) {
  Config c = valid();
  // JSON() applies the rules of Validate(), so a bad value gives that rule's message and no
  // document.
  c.ModelPort = 70000;
  auto doc = c.JSON();
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "model port must be between 1 and 65535");
}

// Whoever reads the configuration (the manager, the dashboard) reads it here:
// the current file first, then the older locations in order, the first
// readable one decoded and validated.
TEST(VornexConfigFile, ReadsTheFirstReadableLocationValidated) {
  const Config base = valid();
  auto document = [&](const std::string& worker) {
    // Two worker names are codes: "{" gives text that cannot be decoded, and "bad-port" a document
    // that decodes but fails validation. The latter is written by hand because JSON() refuses port
    // 0.
    if (worker == "{") return std::string("{");
    if (worker == "bad-port") {
      return std::string(
          R"({"server_url":"http://h","api_key":"k","worker_name":"w","model_name":"m","model_port":0})");
    }
    Config c = base;
    c.WorkerName = worker;
    return *c.JSON();
  };
  // In "first older" the scan passes a missing file and the blank entry before it finds w-b, and
  // stops ahead of /etc. In "current unreadable" the file config.json/x makes config.json a
  // folder: it exists, so the failure is a read error and not a missing configuration. When
  // nothing is found, the error names the current path, not an older one.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to the root -> worker name
    std::string want;                          // worker name, or "!error" ("@R" the root)
    bool missing = false;                      // the error tells a missing file
  } cases[] = {
      {"current",
       {{"home/.vorn/config.json", "w-current"}, {"home/.vornex/config.json", "w-old"}},
       "w-current"},
      {"first older",
       {{"home/.vornex/vornex.json", "w-b"}, {"etc/vornex/vornex.json", "w-c"}},
       "w-b"},
      {"system", {{"etc/vornex/vornex.json", "w-c"}}, "w-c"},
      {"none",
       {},
       "!read Vorn config @R/home/.vorn/config.json: open @R/home/.vorn/config.json: no such file "
       "or directory; run 'korvanta vorn install' first",
       true},
      {"current unreadable",
       {{"home/.vorn/config.json/x", "w-dir"}},
       "!read Vorn config @R/home/.vorn/config.json: read @R/home/.vorn/config.json: ",
       false},
      {"undecodable",
       {{"home/.vornex/config.json", "{"}},
       "!decode Vorn config @R/home/.vornex/config.json: "},
      {"invalid",
       {{"etc/vornex/vornex.json", "bad-port"}},
       "!invalid Vorn config @R/etc/vornex/vornex.json: model port must be between 1 and 65535"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    korvanta::testing::TempDir root;
    for (const auto& [rel, worker] : tc.files) root.write(rel, document(worker));
    std::string r = root.path();
    // A blank entry (an unknown home) is passed over.
    auto got = readConfig(r + "/home/.vorn/config.json",
                          {r + "/home/.vornex/config.json", "", r + "/home/.vornex/vornex.json",
                           r + "/etc/vornex/vornex.json"});
    std::string want = tc.want;
    // The root is known only at run time; "none" names it twice, so the search repeats until no @R
    // is left.
    for (size_t at = want.find("@R"); at != std::string::npos; at = want.find("@R")) {
      want.replace(at, 2, r);
    }
    if (want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(want.substr(1))) << got.error().message();
      // A damaged or unreadable file must not pass for a missing one, so this is checked for each
      // error case.
      EXPECT_EQ(core::is(got.error(), missingConfig()), tc.missing);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->WorkerName, want);
    }
  }
}

TEST(VornexPaths, PerPlatformLocations) {
  // The home "/root/" ends in a slash and must not give a double one. Linux service files lie in
  // /etc whatever the home; macOS and Windows keep theirs below it, Windows with backslashes.
  struct Case {
    const char* goos;
    const char* home;
    ServicePaths want;
  } cases[] = {
      {"linux",
       "/home/ann",
       {"/home/ann/.vorn/config.json", "/home/ann/.vorn/venv", "/etc/systemd/system/vorn.service",
        "/etc/systemd/system/vorn-model.service", "/home/ann/.vorn/vorn.log"}},
      {"linux",
       "/root/",
       {"/root/.vorn/config.json", "/root/.vorn/venv", "/etc/systemd/system/vorn.service",
        "/etc/systemd/system/vorn-model.service", "/root/.vorn/vorn.log"}},
      {"darwin",
       "/Users/ann",
       {"/Users/ann/.vorn/config.json", "/Users/ann/.vorn/venv",
        "/Users/ann/Library/LaunchAgents/korvanta.vorn.plist",
        "/Users/ann/Library/LaunchAgents/korvanta.vorn-model.plist", "/Users/ann/.vorn/vorn.log"}},
      {"windows",
       "C:\\Users\\ann",
       {"C:\\Users\\ann\\.vorn\\config.json", "C:\\Users\\ann\\.vorn\\venv",
        "C:\\Users\\ann\\.vorn\\vorn-connector.cmd", "C:\\Users\\ann\\.vorn\\vorn-vllm.cmd",
        "C:\\Users\\ann\\.vorn\\vorn.log"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.goos);
    auto p = Paths(tc.goos, tc.home);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, tc.want);
  }
}

TEST(VornexPaths, UnsupportedSystemGivesEmptyPathsAndError) {
  // An unknown system is an error that names it, not a fallback to the Linux paths.
  auto p = Paths("plan9", "/usr/glenda");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Vorn service management does not support plan9");
}

TEST(VornexPaths, OlderConfigurationLocationsInReadingOrder) {
  struct Case {
    std::string goos, home;
    std::vector<std::string> want;
  };
  // An empty or blank home drops the three locations below it and leaves the three in /etc,
  // instead of producing paths such as "/.vornex/config.json". The macOS and Windows lists have no
  // system-wide location. The comparison covers the order too, which matters because readConfig()
  // takes the first readable file.
  const std::vector<Case> cases = {
      {"linux",
       "/home/ann",
       {"/home/ann/.vornex/config.json", "/home/ann/.vornex/vornex.json",
        "/home/ann/.config/korvanta/vornex/vornex.json", "/etc/vornex/vornex.json",
        "/etc/vornex/config.json", "/etc/vorn/config.json"}},
      {"linux",
       "",
       {"/etc/vornex/vornex.json", "/etc/vornex/config.json", "/etc/vorn/config.json"}},
      {"linux",
       " ",
       {"/etc/vornex/vornex.json", "/etc/vornex/config.json", "/etc/vorn/config.json"}},
      {"darwin",
       "/Users/ann",
       {"/Users/ann/.vornex/config.json", "/Users/ann/.vornex/vornex.json",
        "/Users/ann/.config/korvanta/vornex/vornex.json"}},
      {"windows",
       "C:\\Users\\ann",
       {"C:\\Users\\ann\\.vornex\\config.json", "C:\\Users\\ann\\.vornex\\vornex.json",
        "C:\\Users\\ann\\.config\\korvanta\\vornex\\vornex.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goos + " " + c.home);
    EXPECT_EQ(LegacyConfigPaths(c.goos, c.home), c.want);
  }
}

}  // namespace
}  // namespace korvanta::vornex
