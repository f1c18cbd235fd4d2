/*
 * Averages electrical power on background threads while the caller does something else. A start
 * function checks that its source is there, then hands a sampling loop to startThread, which runs
 * it under the sampler's own context and delivers its average into a shared State. Copies of a
 * PowerSampler share that State: stop cancels the context, joins the thread and reads the average,
 * while wait blocks until a value is delivered. A missing source yields a default sampler whose
 * stop gives 0, and MeasurePower reports a zero average as unavailable, with a reason.
 */
#include "bench/power/power.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/strings.h"

namespace korvanta::bench {

// Held jointly by the copies of one sampler. mu guards delivered and average, which the sampling
// thread writes and stop and wait read.
struct PowerSampler::State {
  core::Context ctx;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  double average = 0;
  std::once_flag stopOnce;

  explicit State(const core::Context& parent) : ctx(core::Context::withCancel(parent)) {}
  // Dropping the last copy without calling stop still ends sampling. The join has to come before
  // the members go away, because the thread uses ctx and deliver through a plain pointer, and
  // destroying a joinable std::thread terminates the program.
  ~State() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  void deliver(double v) {
    std::lock_guard lock(mu);
    // The first value stays, so the average cannot change once a waiter has been woken.
    if (delivered) return;
    average = v;
    delivered = true;
    cv.notify_all();
  }
};

double PowerSampler::stop() const {
  if (!s_) return 0;
  // Concurrent callers block here until the first one has joined the thread. The loop has
  // delivered its average by then, so they all read the same final value.
  std::call_once(s_->stopOnce, [&] {
    s_->ctx.cancel();
    if (s_->thread.joinable()) s_->thread.join();
  });
  std::lock_guard lock(s_->mu);
  return s_->average;
}

void PowerSampler::wait() const {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->delivered; });
}

namespace {

double mean(double sum, int n) { return n > 0 ? sum / n : 0; }

template <typename Body>
PowerSampler startThread(const core::Context& ctx, Body body) {
  auto st = std::make_shared<PowerSampler::State>(ctx);
  // The thread gets a raw pointer on purpose: a shared_ptr would keep State alive from inside its
  // own thread, so dropping the last sampler would no longer cancel the loop. The pointer stays
  // valid because ~State joins first.
  st->thread =
      std::thread([s = st.get(), body = std::move(body)]() mutable { s->deliver(body(s->ctx)); });
  return PowerSampler(st);
}

std::optional<double> readNumberFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return core::parseDouble(core::trim(text));
}

// An energy counter: the kernel writes the number and a line break at once,
// so a reading without the line break was cut short by a rewrite.
std::optional<double> readCounterFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  char buf[64];
  in.read(buf, sizeof buf);
  // A file shorter than the buffer leaves the stream in a failed state even though its text
  // arrived, so the byte count decides what was read.
  const std::string_view text(buf, static_cast<size_t>(in.gcount()));
  if (!text.ends_with('\n')) return std::nullopt;
  return core::parseDouble(core::trim(text));
}

}  // namespace

// No thread is started, so stop skips the join and wait returns at once.
PowerSampler finishedPowerSampler(double watts) {
  auto st = std::make_shared<PowerSampler::State>(core::Context::background());
  st->deliver(watts);
  return PowerSampler(st);
}

std::string toJSON(const PowerMeasurement& m) {
  nlohmann::ordered_json j;
  j["systemPowerWattsAvg"] = core::jsonNumber(m.SystemPowerWattsAvg);
  j["gpuPowerWattsAvg"] = core::jsonNumber(m.GPUPowerWattsAvg);
  j["systemAvailable"] = m.SystemAvailable;
  j["gpuAvailable"] = m.GPUAvailable;
  if (!m.SystemDetail.empty()) j["systemDetail"] = m.SystemDetail;
  if (!m.GPUDetail.empty()) j["gpuDetail"] = m.GPUDetail;
  // The replace handler substitutes invalid UTF-8 in the detail texts; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PowerSampler startCommandPowerSampler(const core::Context& ctx, const core::Command& cmd,
                                      PowerParser parse, std::chrono::milliseconds pause) {
  if (core::lookPath(cmd.program).empty()) return {};
  core::Command c = cmd;
  c.combineOutput = true;
  return startThread(ctx, [c, parse = std::move(parse), pause](const core::Context& run) {
    double sum = 0;
    int n = 0;
    for (;;) {
      auto out = core::run(run, c);
      // Parsing comes before the exit check, so a run that printed a valid reading and then failed
      // still counts. Output that does not parse is left out of the average without ending the
      // loop.
      if (auto w = parse(out.out)) {
        sum += *w;
        ++n;
      }
      if (!out.ok()) break;
      if (run.waitFor(pause)) break;
    }
    return mean(sum, n);
  });
}

PowerSampler startNVIDIAPowerSampler(const core::Context& ctx, std::chrono::milliseconds tick) {
  if (core::lookPath("nvidia-smi").empty()) return {};
  return startThread(ctx, [tick](const core::Context& run) {
    double sum = 0;
    int n = 0;
    auto next = std::chrono::steady_clock::now() + tick;
    for (;;) {
      auto out = core::run(run, nvidiaPowerCommand());
      auto w = out.ok() ? parseNVIDIAPowerDraw(out.out) : std::nullopt;
      if (!w) return mean(sum, n);
      // Waiting for a fixed point in time keeps the command's own run time from stretching the
      // interval. With a 500 ms tick and a first run of 1200 ms, next moves from 500 to 1500
      // below. The tick must be positive, or that loop would not end.
      const bool cancelled = run.waitFor(next - std::chrono::steady_clock::now());
      // The reading is added even when the wait was cancelled, so a short measurement keeps its
      // only sample.
      sum += *w;
      ++n;
      if (cancelled) return mean(sum, n);
      // A ticker drops the ticks it could not deliver.
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += tick;
    }
  });
}

double raplEnergyDeltaUJ(double previous, double current, double maxRange) {
  if (current >= previous) return current - previous;
  // A smaller reading means a wrap, which cannot be measured without a known range or when the
  // previous reading lies outside it. Such a step adds no energy.
  if (maxRange <= 0 || previous > maxRange) return 0;
  // With a range of 1000, going from 900 to 50 gives 1000 - 900 + 50 = 150. Just one wrap between
  // readings can be recognised, so the tick must be shorter than a full turn of the counter.
  return maxRange - previous + current;
}

std::vector<std::string> raplPackageZones(const std::string& sysfsRoot) {
  namespace fs = std::filesystem;
  std::vector<std::string> zones;
  std::error_code ec;
  const fs::path base = fs::path(sysfsRoot) / "class" / "powercap";
  // A missing powercap directory sets ec and gives an empty list instead of an exception.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Top-level zones only: "intel-rapl:0", not the "intel-rapl:0:1" subzones.
    if (!name.starts_with("intel-rapl:") || name.find(':', 11) != std::string::npos) continue;
    std::ifstream in(it->path() / "name");
    std::string label;
    std::getline(in, label);
    if (core::trim(label).starts_with("package")) zones.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(zones.begin(), zones.end());
  return zones;
}

PowerSampler startRAPLPowerSampler(const core::Context& ctx, const std::string& sysfsRoot,
                                   std::chrono::milliseconds tick, PowerClock clock) {
  struct Zone {
    std::filesystem::path energy;
    double maxRange = 0;
    double last = 0;
  };
  std::vector<Zone> zones;
  for (const auto& z : raplPackageZones(sysfsRoot)) {
    Zone zn{std::filesystem::path(z) / "energy_uj"};
    // Without a readable range the value is 0, which makes raplEnergyDeltaUJ count a wrap as no
    // energy.
    zn.maxRange = readNumberFile(std::filesystem::path(z) / "max_energy_range_uj").value_or(0);
    zones.push_back(zn);
  }
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  // Every zone must be readable now; otherwise there is no figure to give.
  for (auto& z : zones) {
    auto v = readCounterFile(z.energy);
    if (!v) return {};
    z.last = *v;
  }
  if (zones.empty()) return {};
  const auto firstAt = clock();
  return startThread(ctx, [zones, tick, clock, firstAt](const core::Context& run) mutable {
    double energyUJ = 0;
    auto lastGood = firstAt;
    auto read = [&] {
      std::vector<double> now;
      // All zones are read before any total changes. If one fails, last and lastGood stay put, and
      // the next good sample covers the whole gap in both energy and time.
      for (auto& z : zones) {
        auto v = readCounterFile(z.energy);
        if (!v) return false;
        now.push_back(*v);
      }
      const auto at = clock();
      for (size_t i = 0; i < zones.size(); ++i) {
        energyUJ += raplEnergyDeltaUJ(zones[i].last, now[i], zones[i].maxRange);
        zones[i].last = now[i];
      }
      lastGood = at;
      return true;
    };
    // A counter read while it is rewritten can come back empty or cut short
    // (or not at all); that sample is skipped and the next one taken, so
    // one bad moment does not end power sampling for the whole run.
    for (;;) {
      const bool cancelled = run.waitFor(tick);
      // Reading once more after cancellation includes the energy used since the last tick.
      read();
      if (cancelled) break;
    }
    const double seconds = std::chrono::duration<double>(lastGood - firstAt).count();
    // Microjoules to joules, then divided by seconds: 30,000,000 over 2 s is 15 W. With no good
    // reading after the first, the time span is zero and so is the result.
    return seconds > 0 ? energyUJ / 1e6 / seconds : 0;
  });
}

std::optional<double> parseWindowsPower(std::string_view text) {
  auto v = core::parseDouble(core::trim(text));
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::optional<double> parseNVIDIAPowerDraw(std::string_view text) {
  double sum = 0;
  int n = 0;
  for (const auto& line : core::split(text, "\n")) {
    const std::string t = core::trim(line);
    if (t.empty()) continue;
    auto v = core::parseDouble(t);
    if (!v) return std::nullopt;
    sum += *v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum;
}

core::Command windowsPowerCommand() {
  core::Command c;
  c.program = "powershell";
  // UnitModifier is a power of ten: a reading of 125 with modifier -1 is 12.5 W. Meters named like
  // a CPU are preferred, and all are summed when none match. The invariant culture keeps the
  // decimal separator a point in every locale.
  c.args = {"-NoProfile", "-NonInteractive", "-Command",
            "$meters = @(Get-CimInstance -Namespace root/CIMV2/power -ClassName Win32_PowerMeter "
            "-ErrorAction Stop); $cpu = @($meters | Where-Object { $_.Name -match "
            "'CPU|Processor|Package' }); if ($cpu.Count -gt 0) { $meters = $cpu }; $watts = "
            "($meters | ForEach-Object { [double]$_.CurrentReading * [math]::Pow(10, "
            "[int]$_.UnitModifier) } | Measure-Object -Sum).Sum; if ($null -ne $watts) { "
            "$watts.ToString([Globalization.CultureInfo]::InvariantCulture) }"};
  return c;
}

core::Command nvidiaPowerCommand() {
  core::Command c;
  c.program = "nvidia-smi";
  c.args = {"--query-gpu=power.draw", "--format=csv,noheader,nounits"};
  return c;
}

PowerSampler startSystemPowerSampler(const core::Context& ctx, const std::string& sysfsRoot) {
#if defined(_WIN32)
  (void)sysfsRoot;
  return startCommandPowerSampler(ctx, windowsPowerCommand(), parseWindowsPower);
#elif defined(__linux__)
  return startRAPLPowerSampler(ctx, sysfsRoot);
#else
  (void)ctx;
  (void)sysfsRoot;
  return {};
#endif
}

std::string systemPowerUnavailableDetail(const std::string& sysfsRoot) {
#if defined(_WIN32)
  (void)sysfsRoot;
  return "Windows exposed no readable CPU/package Win32_PowerMeter";
#elif defined(__linux__)
  const std::string where = (std::filesystem::path(sysfsRoot) / "class" / "powercap").string();
  // The zones are looked up again after sampling, from the most basic cause to the least: no zone,
  // a zone that cannot be opened, then counters that gave no positive average.
  auto zones = raplPackageZones(sysfsRoot);
  if (zones.empty()) return "no RAPL package energy counter under " + where;
  for (const auto& z : zones) {
    std::ifstream in(std::filesystem::path(z) / "energy_uj");
    if (!in) {
      return fmt::format("RAPL package energy counter {} is not readable ({})",
                         (std::filesystem::path(z) / "energy_uj").string(), core::errnoText(errno));
    }
  }
  return "RAPL package energy counters under " + where + " did not advance";
#else
  (void)sysfsRoot;
  return "no system power meter is supported on this platform";
#endif
}

PowerMeasurement MeasurePower(const core::Context& ctx, std::chrono::milliseconds duration,
                              const std::string& sysfsRoot) {
  if (duration.count() <= 0) duration = std::chrono::seconds(1);
  // Both samplers start before the wait, so they cover roughly the same period.
  auto system = startSystemPowerSampler(ctx, sysfsRoot);
  auto gpu = startNVIDIAPowerSampler(ctx);
  ctx.waitFor(duration);
  PowerMeasurement m;
  m.SystemPowerWattsAvg = system.stop();
  m.GPUPowerWattsAvg = gpu.stop();
  m.SystemAvailable = m.SystemPowerWattsAvg > 0;
  if (!m.SystemAvailable) m.SystemDetail = systemPowerUnavailableDetail(sysfsRoot);
  m.GPUAvailable = m.GPUPowerWattsAvg > 0;
  if (!m.GPUAvailable) {
    m.GPUDetail = core::lookPath("nvidia-smi").empty()
                      ? "nvidia-smi was not found"
                      : "nvidia-smi returned no complete power.draw sample";
  }
  return m;
}

}  // namespace korvanta::bench
