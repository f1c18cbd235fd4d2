// The system block, and what the builder asks of the real system.
#include <cmath>
#include <cstdio>
#include <map>

#include "core/strings.h"
#include "hardware/scan.h"
#include "report/internal.h"
#include "report/privacy.h"
#include "report/report.h"

#if defined(_WIN32)
#include "core/process.h"
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "core/env.h"

namespace korvanta::report {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Rounds to the nearest byte, so 1.5 becomes 1610612736. Zero, negative and NaN sizes give 0,
// since none compares greater than 0.
int64_t gibToBytes(double gb) { return gb > 0 ? std::llround(gb * kGiB) : 0; }

// Searches the lowered name for substrings; the first match wins. The bare "x86" test comes last,
// so "Intel x86" gives Intel. An empty or unmatched name gives Generic.
std::string cpuVendor(std::string_view model) {
  const std::string m = core::toLower(model);
  auto has = [&](std::string_view s) { return core::contains(m, s); };
  if (has("intel")) return "Intel";
  if (has("amd") || has("epyc")) return "AMD";
  if (has("apple")) return "Apple";
  if (has("arm") || has("neoverse") || has("graviton") || has("ampere") || has("aarch64")) {
    return "ARM";
  }
  if (has("x86")) return "x86";
  return "Generic";
}

// Tries Apple, then AMD; a name that matches neither is reported as NVIDIA. Chip names are
// compared as whole words, because a substring test for "m2" would also hit "Quadro M2000".
std::string gpuVendor(std::string_view model) {
  const std::string m = core::toLower(model);
  if (core::contains(m, "apple")) return "Apple";
  // Words are runs of letters and digits: "Apple M2 Max" has the word "m2".
  std::string word;
  auto appleChip = [](const std::string& w) {
    return w == "m1" || w == "m2" || w == "m3" || w == "m4";
  };
  // The added space ends the last word, so a name such as "M4" is tested inside the loop too.
  for (char c : m + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
      continue;
    }
    if (appleChip(word)) return "Apple";
    word.clear();
  }
  if (core::contains(m, "amd") || core::contains(m, "radeon")) return "AMD";
  return "NVIDIA";
}

// Prefers the per-device list. Without one it makes GPUCount like entries from the host-wide
// fields, numbered from 0; a count of zero or less gives none.
std::vector<GPU> gpus(const result::HostInfo& h) {
  std::vector<GPU> out;
  if (!h.GPUs.empty()) {
    for (const auto& g : h.GPUs) {
      GPU o;
      o.Index = g.Index;
      o.Model = core::trim(g.Model).empty() ? "unknown" : g.Model;
      o.Vendor = gpuVendor(o.Model);
      o.DriverVersion = g.DriverVersion.empty() ? h.DriverVersion : g.DriverVersion;
      o.VRAMBytes = gibToBytes(g.VRAMGB);
      out.push_back(std::move(o));
    }
    return out;
  }
  for (int i = 0; i < h.GPUCount; ++i) {
    GPU o;
    o.Index = i;
    o.Model = h.GPUModel;
    o.Vendor = gpuVendor(o.Model);
    o.DriverVersion = h.DriverVersion;
    o.VRAMBytes = gibToBytes(h.VRAMGBPerGPU);
    out.push_back(std::move(o));
  }
  return out;
}

// Interfaces are numbered, never named: a system's interface names identify it.
std::vector<NetworkDevice> network(const result::HostInfo& h, const SystemProbe& probe) {
  std::vector<NetworkDevice> out;
  // The probe is asked only when the host's own list is empty; the two are never merged.
  if (!h.Network.empty()) {
    for (size_t i = 0; i < h.Network.size(); ++i) {
      const auto& n = h.Network[i];
      NetworkDevice d;
      d.InterfaceName = "net" + std::to_string(i);
      d.Vendor = n.Vendor;
      d.Model = n.Model;
      d.DriverVersion = n.Driver;
      d.LinkSpeedMbps = n.LinkSpeedMbps;
      d.MTU = n.MTU;
      d.State = n.State;
      d.Infiniband = n.Infiniband;
      d.RoCE = n.RoCE;
      out.push_back(std::move(d));
    }
    return out;
  }
  for (const auto& i : probe.Interfaces()) {
    if (!i.Up || i.Loopback) continue;
    NetworkDevice d;
    // Numbered by what has been kept, so skipped entries leave no gap: a loopback, an up, a down
    // and another up interface give net0 and net1.
    d.InterfaceName = "net" + std::to_string(out.size());
    d.MTU = i.MTU;
    d.State = "up";
    out.push_back(std::move(d));
  }
  return out;
}

#if !defined(_WIN32)
std::string unameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.release;
}

// getifaddrs returns one entry per address, so an interface with IPv4 and IPv6 turns up more than
// once; seen keeps the first. A failed call gives an empty list.
std::vector<SystemInterface> systemInterfaces() {
  std::vector<SystemInterface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Carries no traffic; it is only a handle for the MTU query. Without it the interfaces are still
  // listed, with MTU left unset.
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::map<std::string, size_t> seen;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || seen.contains(a->ifa_name)) continue;
    SystemInterface i;
    i.Name = a->ifa_name;
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (sock >= 0) {
      struct ifreq req {};
      std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", a->ifa_name);
      if (::ioctl(sock, SIOCGIFMTU, &req) == 0) i.MTU = req.ifr_mtu;
    }
    // Must come before the move below, which may leave i.Name empty.
    seen[i.Name] = out.size();
    out.push_back(std::move(i));
  }
  if (sock >= 0) ::close(sock);
  ::freeifaddrs(list);
  return out;
}

std::optional<DiskSpace> workingDirectoryDisk() {
  struct statvfs v {};
  if (::statvfs(".", &v) != 0) return std::nullopt;
  DiskSpace d;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both factors are
  // widened first so that the product is formed in 64 bits.
  d.AvailableBytes = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  d.TotalBytes = static_cast<int64_t>(v.f_blocks) * static_cast<int64_t>(v.f_frsize);
  return d;
}

std::string hostName() {
  char buf[256] = {0};
  // One byte is held back: the buffer starts zeroed, so the name stays terminated even if the
  // system cuts it without adding a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string userName() {
  if (auto* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "";
}
#else
// ver is built into cmd rather than a program of its own, hence /c. The run has a ten-second
// limit; a failed one gives an empty string.
std::string windowsVersion() {
  core::Command cmd;
  cmd.program = "cmd";
  cmd.args = {"/c", "ver"};
  auto ctx = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(10));
  auto out = core::run(ctx, cmd);
  return out.ok() ? core::trim(out.out) : "";
}
#endif

// Settled at compile time, so it names the build's target, not the processor: a 32-bit x86 build
// reports 386 on a 64-bit machine.
std::string architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// Takes OS, architecture and kernel from h and falls back to the probe where h's text is blank;
// probe text passes through scrub first.
struct System buildSystem(const result::HostInfo& h, const SystemProbe& probe,
                          const Scrubber& scrub) {
  struct System s;
  s.OS = core::trim(h.OS).empty() ? scrub.clean(probe.OS()) : h.OS;
  s.Architecture =
      core::trim(h.Architecture).empty() ? scrub.clean(probe.Architecture()) : h.Architecture;
  s.Kernel = core::trim(h.Kernel).empty() ? scrub.clean(probe.Kernel()) : h.Kernel;
  s.CPU.Vendor = cpuVendor(h.CPUModel);
  s.CPU.Model = h.CPUModel;
  s.CPU.Sockets = h.CPUSockets;
  s.CPU.PhysicalCores = h.CPUPhysicalCores;
  s.CPU.LogicalCores = h.CPUCores;
  s.Memory.TotalBytes = gibToBytes(h.RAMGB);
  s.Memory.Type = h.MemoryType;
  s.Memory.Channels = h.MemoryChannels;
  s.Memory.Modules = h.MemoryModules;
  s.Memory.SpeedMtps = h.MemorySpeedMTps;
  s.GPUs = gpus(h);
  // One storage entry is always added, even when the probe has no disk figures, as with the
  // Windows default.
  StorageDevice disk;
  disk.StorageType = "UNKNOWN";
  if (auto d = probe.WorkingDirectoryDisk()) {
    disk.AvailableBytes = d->AvailableBytes;
    disk.TotalBytes = d->TotalBytes;
  }
  s.Storage.push_back(disk);
  s.Network = network(h, probe);
  if (!core::trim(h.CUDAVersion).empty()) {
    s.Environment = Environment{};
    s.Environment->CUDA = core::trim(h.CUDAVersion);
  }
  return s;
}

// Stores callables, so nothing is measured here: clock, disk and interfaces are read each time one
// is called. p refers into o, so setting its members fills the returned object.
BuildOptions defaultBuildOptions() {
  BuildOptions o;
  o.Now = [] { return std::chrono::system_clock::now(); };
  auto& p = o.System;
  p.OS = [] { return hardware::runtimeOS(); };
  p.Architecture = [] { return architecture(); };
  p.HomeDir = [] { return core::homeDir(); };
#if defined(_WIN32)
  p.Kernel = [] { return windowsVersion(); };
  p.WorkingDirectoryDisk = []() -> std::optional<DiskSpace> { return std::nullopt; };
  p.Interfaces = [] { return std::vector<SystemInterface>{}; };
  p.HostName = [] { return core::getEnv("COMPUTERNAME"); };
  p.UserName = [] { return core::getEnv("USERNAME"); };
#else
  p.Kernel = [] { return unameRelease(); };
  p.WorkingDirectoryDisk = [] { return workingDirectoryDisk(); };
  p.Interfaces = [] { return systemInterfaces(); };
  p.HostName = [] { return hostName(); };
  p.UserName = [] { return userName(); };
#endif
  return o;
}

}  // namespace korvanta::report
