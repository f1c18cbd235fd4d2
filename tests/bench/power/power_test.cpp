/*
 * Follows power readings from meter text to command output: parsers turn text into watts, samplers
 * average readings or energy counters, MeasurePower joins the system and GPU results, and
 * runPowerCommand prints them as text or JSON. The meters are shell scripts, a directory tree laid
 * out like sysfs or a fixed function, so no real meter is needed. A sampler works in the
 * background from its start; stop() ends it and returns the average, with zero when there was no
 * usable reading, and wait() first lets it end by itself.
 */
#include "bench/power/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using namespace std::chrono_literals;

// The Windows parser takes exactly one number, the NVIDIA parser adds one per GPU: 250.5 + 300 =
// 550.5. A line without a number voids the whole reading, because the sum would leave out a GPU.
TEST(PowerParse, WindowsAndNVIDIAReadings) {
  struct Case {
    std::string text;
    // No value means the text is refused. A negative reading is refused by the Windows parser but
    // passed on by the NVIDIA one.
    std::optional<double> windows, nvidia;
  } cases[] = {
      {" 42.5\r\n", 42.5, 42.5},
      {"250.5\n300\n", std::nullopt, 550.5},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"250.5\n[N/A]\n", std::nullopt, std::nullopt},
      {"\n  \n80\n", 80, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseWindowsPower(c.text), c.windows);
    EXPECT_EQ(parseNVIDIAPowerDraw(c.text), c.nvidia);
  }
}

TEST(PowerSampler, NVIDIAEndsAtTheFirstInvalidReading) {
  testing::FakeBin bin(true);
  // Each call is a new process, so the script keeps its call number in a file.
  const std::string count = bin.dir().join("count");
  // Call 1: two GPUs; call 2: one GPU without a number; later calls would
  // raise the average if sampling went on.
  bin.add("nvidia-smi", "n=$(/bin/cat " + count + " 2>/dev/null || echo 0)\n" + "echo $((n+1)) > " +
                            count + "\n" +
                            "case $n in 0) printf '250.5\\n300\\n';; 1) printf '1\\n[N/A]\\n';; "
                            "*) echo 9000;; esac\n");
  auto s = startNVIDIAPowerSampler(core::Context::background(), 1ms);
  s.wait();
  // The incomplete second reading adds nothing, not even its 1 W, so the average is the first sum
  // alone. Stopping again must return the same value.
  EXPECT_EQ(s.stop(), 550.5);
  EXPECT_EQ(s.stop(), 550.5);
}

// The empty second reading is skipped and does not end sampling, unlike with the NVIDIA sampler.
// The average covers the valid ones only: (10 + 20) / 2 = 15.
TEST(PowerSampler, CommandSamplerAveragesValidReadingsUntilStopped) {
  testing::FakeBin bin(true);
  const std::string count = bin.dir().join("count");
  bin.add("meter", "n=$(/bin/cat " + count + " 2>/dev/null || echo 0)\n" + "echo $((n+1)) > " +
                       count + "\n" +
                       "case $n in 0) echo 10;; 1) echo;; 2) echo 20;; *) exit 3;; esac\n");
  core::Command cmd;
  cmd.program = "meter";
  auto s = startCommandPowerSampler(core::Context::background(), cmd, parseWindowsPower, 1ms);
  s.wait();  // the failing fourth run ends sampling
  EXPECT_EQ(s.stop(), 15);
}

TEST(PowerSampler, MissingProgramsGiveZero) {
  testing::FakeBin bin(true);
  core::Command cmd;
  cmd.program = "no-such-meter";
  EXPECT_EQ(startCommandPowerSampler(core::Context::background(), cmd, parseWindowsPower).stop(),
            0);
  EXPECT_EQ(startNVIDIAPowerSampler(core::Context::background()).stop(), 0);
  // A sampler that was never started can be stopped too.
  EXPECT_EQ(PowerSampler().stop(), 0);
}

// The third argument is the counter's range. From 900 to 100 with a range of 1000, the counter ran
// 100 to the top and 100 beyond, so 200. Without a range a falling counter cannot be resolved and
// counts as 0.
TEST(PowerRAPL, EnergyDeltaFollowsWrapAround) {
  EXPECT_EQ(raplEnergyDeltaUJ(100, 250, 1000), 150);
  EXPECT_EQ(raplEnergyDeltaUJ(900, 100, 1000), 200);
  EXPECT_EQ(raplEnergyDeltaUJ(900, 100, 0), 0);
}

struct RAPLTree {
  testing::TempDir root;
  // Numbers are written without fraction or exponent and end in a line break, which is what marks
  // a reading as whole. The default range is large enough for a test to place a counter just below
  // its wrap.
  std::string zone(int n, const std::string& name, double energy, double range = 262143328850) {
    const std::string dir = fmt::format("class/powercap/intel-rapl:{}/", n);
    root.write(dir + "name", name + "\n");
    root.write(dir + "max_energy_range_uj", fmt::format("{:.0f}\n", range));
    return root.write(dir + "energy_uj", fmt::format("{:.0f}\n", energy));
  }
  // Replaces a zone's counter at once, as the kernel does: a sampler reading
  // it meanwhile sees the old text or the new one, never an empty file.
  void update(int n, std::string_view text) {
    ASSERT_TRUE(core::writeFileAtomic(
        root.join(fmt::format("class/powercap/intel-rapl:{}/energy_uj", n)), text, 0644));
  }
};

TEST(PowerRAPL, AveragesPackageZonesOverTheInterval) {
  RAPLTree t;
  t.zone(0, "package-0", 1'000'000);
  t.zone(1, "package-1", 262143328850 - 500'000);  // about to wrap
  t.zone(2, "psys", 0);
  t.root.write("class/powercap/intel-rapl:0:0/name", "core\n");
  t.root.write("class/powercap/intel-rapl:0:0/energy_uj", "5\n");
  // Only the two package zones count. The psys zone and the core zone nested in package 0 are left
  // out.
  ASSERT_EQ(raplPackageZones(t.root.path()).size(), 2u);

  // The test moves this clock by hand, so the interval is exactly two seconds however long the run
  // takes. It is atomic because the sampler may read it from its own thread.
  std::atomic<long long> nowMS{0};
  auto clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMS.load()));
  };
  // The counters change right after this call, so the result depends on the first reading being
  // taken before it returns.
  auto s = startRAPLPowerSampler(core::Context::background(), t.root.path(), 1ms, clock);
  t.update(0, "31000000\n");  // +30 J
  // 500,000 microjoules up to the top of the range and 9,500,000 after it make 10 J.
  t.update(1, "9500000\n");   // +10 J through the wrap
  nowMS = 2000;
  EXPECT_DOUBLE_EQ(s.stop(), 20.0);  // 40 J over 2 s
}

// A reading that fails (an empty file, a number cut short before its line
// break) is skipped: the samples after it still count. The sampler ticks
// every millisecond, so each bad state is read a few times while it lasts.
TEST(PowerRAPL, AFailedReadingIsSkippedNotTheEndOfSampling) {
  RAPLTree t;
  t.zone(0, "package-0", 1'000'000);
  std::atomic<long long> nowMS{0};
  auto clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMS.load()));
  };
  auto s = startRAPLPowerSampler(core::Context::background(), t.root.path(), 1ms, clock);
  // Taken as a number, "31" would be below the starting 1,000,000 and look like a wrap, adding a
  // huge false amount of energy.
  for (std::string_view bad : {"", "31"}) {
    t.update(0, bad);
    std::this_thread::sleep_for(20ms);
  }
  t.update(0, "31000000\n");  // +30 J
  nowMS = 2000;
  EXPECT_DOUBLE_EQ(s.stop(), 15.0);  // 30 J over 2 s
}

// Starting without counters still gives a sampler that can be stopped; the reason comes from a
// separate call and names the directory searched.
TEST(PowerRAPL, NoCountersMeansUnavailableWithReason) {
  testing::TempDir empty;
  EXPECT_EQ(startRAPLPowerSampler(core::Context::background(), empty.path()).stop(), 0);
  EXPECT_EQ(systemPowerUnavailableDetail(empty.path()),
            "no RAPL package energy counter under " + empty.path() + "/class/powercap");
}

TEST(PowerMeasure, ReportsDetailsForMissingMeters) {
  testing::FakeBin bin(true);
  testing::TempDir sys;
  auto m = MeasurePower(core::Context::background(), 1ms, sys.path());
  EXPECT_FALSE(m.SystemAvailable);
  EXPECT_FALSE(m.GPUAvailable);
  EXPECT_EQ(m.GPUDetail, "nvidia-smi was not found");
  EXPECT_NE(m.SystemDetail.find("no RAPL package energy counter"), std::string::npos);
  EXPECT_EQ(toJSON(m), R"({"systemPowerWattsAvg":0,"gpuPowerWattsAvg":0,"systemAvailable":false,)"
                       R"("gpuAvailable":false,"systemDetail":")" +
                           m.SystemDetail + R"(","gpuDetail":"nvidia-smi was not found"})");

  // The program now exists but its answer is not a number, so the detail must change from a
  // missing program to a missing sample.
  bin.add("nvidia-smi", "echo '[N/A]'\n");
  EXPECT_EQ(MeasurePower(core::Context::background(), 1ms, sys.path()).GPUDetail,
            "nvidia-smi returned no complete power.draw sample");
}

TEST(PowerJSON, WholeWattsAreWrittenWithoutAFractionLikeResults) {
  struct Case {
    double system, gpu;
    std::string want;
  } cases[] = {
      {0, 0, R"("systemPowerWattsAvg":0,"gpuPowerWattsAvg":0,)"},
      {501, 123.45, R"("systemPowerWattsAvg":501,"gpuPowerWattsAvg":123.45,)"},
      {35.125, 1200, R"("systemPowerWattsAvg":35.125,"gpuPowerWattsAvg":1200,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    PowerMeasurement m;
    m.SystemPowerWattsAvg = c.system;
    m.GPUPowerWattsAvg = c.gpu;
    // The expected text runs to the comma after the GPU value, so a trailing ".0" on either number
    // would make the search fail.
    EXPECT_NE(toJSON(m).find(c.want), std::string::npos) << toJSON(m);
  }
}

TEST(PowerCommand, FlagsMessagesAndExitCodes) {
  // 35.125 is exact in binary, so two decimals print as 35.12, the tie going to the even digit,
  // while the JSON keeps all three. The empty SystemDetail is left out of the JSON.
  PowerMeasurement good{.SystemPowerWattsAvg = 35.125,
                        .GPUPowerWattsAvg = 0,
                        .SystemAvailable = true,
                        .GPUAvailable = false,
                        .SystemDetail = "",
                        .GPUDetail = "nvidia-smi was not found"};
  PowerMeasurement none = good;
  none.SystemAvailable = false;
  none.SystemPowerWattsAvg = 0;
  none.SystemDetail = "no meter";
  // Captured by reference, so it holds the duration passed to the latest measurement.
  std::chrono::milliseconds asked{0};
  auto fixed = [&](PowerMeasurement m) {
    return [&asked, m](const core::Context&, std::chrono::milliseconds d) {
      asked = d;
      return m;
    };
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    PowerMeasureFunc measure;
    // 0 when system power was measured, even without GPU power; 1 when it is unavailable or no
    // measuring function is set; 2 for wrong flags.
    int code;
    // Standard output must match in full, the error output only at its start.
    std::string out, errStart;
  } cases[] = {
      {"text",
       {"--duration", "250ms"},
       fixed(good),
       0,
       "System/CPU power: 35.12 W (performance.systemPowerWattsAvg)\n"
       "GPU power: unavailable (nvidia-smi was not found)\n",
       ""},
      {"json",
       {"-json"},
       fixed(good),
       0,
       R"({"systemPowerWattsAvg":35.125,"gpuPowerWattsAvg":0,"systemAvailable":true,)"
       R"("gpuAvailable":false,"gpuDetail":"nvidia-smi was not found"})"
       "\n",
       ""},
      {"system unavailable",
       {},
       fixed(none),
       1,
       "System/CPU power: unavailable (no meter)\nGPU power: unavailable (nvidia-smi was not "
       "found)\n",
       ""},
      {"zero duration",
       {"-duration=0s"},
       fixed(good),
       2,
       "",
       "--duration must be greater than zero\n"},
      {"bad duration",
       {"-duration", "soon"},
       fixed(good),
       2,
       "",
       "invalid value \"soon\" for flag -duration: parse error\nUsage of power:\n"},
      {"unknown flag", {"-x"}, fixed(good), 2, "", "flag provided but not defined: -x\n"},
      {"not configured", {}, nullptr, 1, "", "power measurement is not configured\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    EXPECT_EQ(runPowerCommand(core::Context::background(), c.measure, c.args, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(err.str().starts_with(c.errStart)) << err.str();
  }
  std::ostringstream out, err;
  // A fractional duration must arrive whole, 1.5 s as 1500 ms, and not be cut to seconds.
  runPowerCommand(core::Context::background(), fixed(good), {"--duration", "1.5s"}, out, err);
  EXPECT_EQ(asked, 1500ms);
}

}  // namespace
}  // namespace korvanta::bench
