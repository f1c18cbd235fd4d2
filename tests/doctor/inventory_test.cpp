// The read-only findings the dashboard shows, against fake probes.
#include "doctor/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/fake_exe.h"

namespace korvanta::doctor {
namespace {

using korvanta::testing::FakeBin;

// Holds every probe until all of them have started: probes asked one after
// another never get there.
struct AllAtOnce {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;
  // Stays true unless a waiting probe runs out of time; written under mu.
  bool together = true;
  std::vector<std::string> addresses;
  // Counts the caller in, wakes the others and blocks until the expected number has arrived. With
  // three expected, the first two calls wait and the third releases them.
  void arrive(std::string_view address) {
    std::unique_lock lock(mu);
    ++arrived;
    addresses.emplace_back(address);
    cv.notify_all();
    // The time limit turns one-by-one probing into a failed expectation instead of a test that
    // hangs forever.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= expected; })) {
      together = false;
    }
  }
};

TEST(Inventory, ReachAllAsksEverySiteAtOnceAndSkipsAddressesWithoutHost) {
  AllAtOnce gate;
  // Five addresses are passed below, but the empty one and "not a url" have no host, so three
  // probes are due. Expecting five would make the gate time out.
  gate.expected = 3;
  Probes probes;
  probes.reach = [&gate](const core::Context&, std::string_view address) {
    gate.arrive(address);
    const bool up = address != "down.example:443";
    return Reachability{.reachable = up, .latency = std::chrono::milliseconds(up ? 7 : 0)};
  };
  auto got = reachAll(core::Context::background(), probes, {"https://hub.example", "http://mirror.example:8080/x", "",
                               "https://down.example", "not a url"});
  EXPECT_TRUE(gate.together);
  // Arrival order depends on thread scheduling, so the addresses are sorted before comparing.
  std::sort(gate.addresses.begin(), gate.addresses.end());
  EXPECT_EQ(gate.addresses, (std::vector<std::string>{"down.example:443", "hub.example:443",
                                                      "mirror.example:8080"}));
  ASSERT_EQ(got.size(), 5u);
  // Results line up with the input by index. The skipped addresses keep their place as unreachable
  // entries with zero latency.
  const std::vector<bool> reachable = {true, true, false, false, false};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].reachable, reachable[i]);
    EXPECT_EQ(got[i].latency.count(), reachable[i] ? 7 : 0);
  }
  EXPECT_FALSE(
      reachAll(core::Context::background(), Probes{}, {"https://hub.example"})[0].reachable);
}

// Tells three outcomes apart: a printed version, an empty string when the interpreter ran but
// wrote nothing to standard output, and no value when it exited with an error.
TEST(Inventory, PythonFindingReadsTheVersionTheInterpreterPrints) {
  FakeBin bin;
  const std::string py = bin.path() + "/python3";
  struct Case {
    std::string name, script;
    std::optional<std::string> version;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"recent", "echo 'Python 3.11.4'", "Python 3.11.4", true},
      {"too old", "echo 'Python 3.8.10'", "Python 3.8.10", false},
      {"on standard error only", "echo 'Python 3.11.4' >&2", "", false},
      {"fails to run", "exit 3", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the script from the previous round under the same name, so py stays the right path
    // throughout.
    bin.add("python3", c.script + "\n");
    Probes probes;
    std::string askedFor;
    probes.findPython = [&](const core::Context&, std::string_view os) {
      askedFor = os;
      return core::Result<std::string>(py);
    };
    auto found = findPython(core::Context::background(), probes, "linux");
    EXPECT_EQ(askedFor, "linux");
    EXPECT_EQ(found.path, py);
    EXPECT_EQ(found.version, c.version);
    EXPECT_EQ(found.versionOK, c.ok);
  }
  EXPECT_EQ(findPython(core::Context::background(), Probes{}, "linux").path, "");
}

TEST(Inventory, EveryEngineByItsExecutableWithItsVersion) {
  Probes probes;
  // Found by executable name, not engine name: llama.cpp is looked up as llama-server. The other
  // two engines stay missing.
  probes.lookPath = [](const std::string& name) -> core::Result<std::string> {
    if (name == "llama-server" || name == "sglang") return "/opt/" + name;
    return core::fail(core::Error("not found"));
  };
  // Echoes its arguments back, so the expected strings prove that the right name, path and host
  // reach the probe.
  probes.engineVersion = [](const core::Context&, const std::string& name, const std::string& path,
                            const hardware::Host& host) {
    return name + " at " + path + " on " + host.OS;
  };
  hardware::Host host;
  host.OS = "linux";
  auto engines = findEngines(core::Context::background(), probes, host);
  // A missing engine still gets an entry, with empty path and version, so the list has the same
  // length on any machine.
  ASSERT_EQ(engines.size(), domain::kEngineKinds.size());
  std::vector<std::string> got;
  for (const auto& e : engines) {
    got.push_back(std::string(domain::engineName(e.kind)) + "|" + e.path + "|" + e.version);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "vllm||", "sglang|/opt/sglang|sglang at /opt/sglang on linux",
                     "llama.cpp|/opt/llama-server|llama-server at /opt/llama-server on linux",
                     "ollama||"}));
}

}  // namespace
}  // namespace korvanta::doctor
