/*
 * Builds a Host record for a Linux machine from files below a root path, plus what the GPU tools
 * answer. Small readers turn one file into text or a number and report a missing or malformed one
 * as nullopt, so that the scan can leave a field at its default or turn to another source. SMBIOS
 * memory records are decoded to plain text and then summarized, while module sizes are summed
 * straight from the raw bytes. scanLinux runs the readers in turn; they share no state.
 */
#include "hardware/linux.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/files.h"
#include "core/strings.h"

namespace korvanta::hardware {

namespace fs = std::filesystem;

namespace {

// Trims the newline that sysfs puts after a value, so that callers can compare, parse or store the
// text as it is.
std::optional<std::string> readSysText(const fs::path& p) {
  auto text = core::readFileLimited(p, 1 << 20);
  if (!text) return std::nullopt;
  return core::trim(*text);
}

// Takes digits with or without the 0x prefix. One character that is not a hex digit rejects the
// whole value, and so does a bare "0x".
std::optional<long long> readHex(const fs::path& p) {
  auto text = readSysText(p);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
  if (t.empty()) return std::nullopt;
  long long v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // For "0x10de" v goes 1, 16, 269, 4318.
    v = v * 16 + d;
  }
  return v;
}

std::optional<long long> readInt(const fs::path& p) {
  auto text = readSysText(p);
  if (!text) return std::nullopt;
  return core::parseInt(*text);
}

// Directory iteration has no fixed order, so the paths are sorted to give the same result on each
// scan. The order is by text: cpu10 comes before cpu2. The error_code overloads keep a missing
// directory from throwing; it gives an empty list, and an error midway keeps the entries read so
// far.
std::vector<fs::path> listDir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The texts feed the type pattern in summarizeMemoryModules. "Unknown" does not match there, so a
// module with an unlisted code leaves the type to be set by a later one.
std::string_view smbiosMemoryType(uint8_t code) {
  switch (code) {
    case 0x12:
      return "DDR";
    case 0x13:
      return "DDR2";
    case 0x14:
      return "DDR2 FB-DIMM";
    case 0x18:
      return "DDR3";
    case 0x1A:
      return "DDR4";
    case 0x1B:
      return "LPDDR";
    case 0x1C:
      return "LPDDR2";
    case 0x1D:
      return "LPDDR3";
    case 0x1E:
      return "LPDDR4";
    case 0x20:
      return "HBM";
    case 0x21:
      return "HBM2";
    case 0x22:
      return "DDR5";
    case 0x23:
      return "LPDDR5";
    case 0x24:
      return "HBM3";
    default:
      return "Unknown";
  }
}

// Keys that name the channel a module sits in, so modules sharing a channel
// (DIMM_A1, DIMM_A2) count once while sockets stay apart (CPU1_DIMM_A, CPU2_DIMM_A).
std::string channelKey(const MemoryModuleText& m) {
  // Matches from the start of the text through the first channel word and its label, so a socket
  // named before it stays in the key: "P0 CHANNEL A" is kept whole.
  static const RE2 prefix(R"((?i)^(.*?(?:channel|chan|ch)[ _-]*[[:alnum:]]+))");
  // After dimm or bank just one letter is taken, which drops the slot number: DIMM_A1 and DIMM_A2
  // both end at "DIMM_A".
  static const RE2 channel(
      R"((?i)(?:channel|chan)[ _-]*([[:alnum:]]+)|(?:dimm|bank)[ _-]*([a-z]))");
  // Both locators are tried for a channel word before either is searched for a DIMM or bank
  // letter, as the word names the channel outright.
  for (const std::string* text : {&m.locator, &m.bankLocator}) {
    std::string key;
    if (RE2::PartialMatch(*text, prefix, &key)) return core::toUpper(key);
  }
  for (const std::string* text : {&m.locator, &m.bankLocator}) {
    re2::StringPiece input(*text);
    re2::StringPiece whole;
    if (channel.Match(input, 0, input.size(), RE2::UNANCHORED, &whole, 1)) {
      // The key runs from the start of the text, not of the match. In "CPU1_DIMM_A2" the match
      // "DIMM_A" starts at offset 5, so end is 11 and the key is "CPU1_DIMM_A".
      size_t end = static_cast<size_t>(whole.data() - input.data()) + whole.size();
      return core::toUpper(text->substr(0, end));
    }
  }
  // The empty key means that no channel could be told; summarizeMemoryModules leaves it out of its
  // count.
  return "";
}

// The caller must have checked that off + 1 lies inside the record. The casts to uint8_t keep a
// byte of 0x80 or more from being sign-extended over the other half.
uint16_t le16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) |
                               (static_cast<uint8_t>(b[off + 1]) << 8));
}

uint32_t le32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(le16(b, off)) | (static_cast<uint32_t>(le16(b, off + 2)) << 16);
}

// SMBIOS strings follow the formatted area, NUL-terminated, numbered from 1.
std::string smbiosString(std::string_view raw, size_t formattedLen, uint8_t index) {
  // Index 0 is how a record says that it has no such string.
  if (index == 0 || formattedLen >= raw.size()) return "";
  std::string_view rest = raw.substr(formattedLen);
  // With "DIMM_A1", NUL, "BANK 0", NUL, NUL after the formatted area, index 2 drops the first 8
  // bytes and returns "BANK 0"; index 3 meets the empty string and returns "".
  for (uint8_t i = 1; !rest.empty(); ++i) {
    size_t nul = rest.find('\0');
    std::string_view s = rest.substr(0, nul);
    if (s.empty()) return "";  // double NUL ends the set
    if (i == index) return core::trim(s);
    if (nul == std::string_view::npos) return "";
    rest.remove_prefix(nul + 1);
  }
  return "";
}

}  // namespace

AdapterInventory readPCIDisplayAdapters(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& dev : listDir(root / "sys/bus/pci/devices")) {
    auto cls = readHex(dev / "class");
    if (!cls) continue;
    // The lowest byte is the programming interface, which does not matter here: 0x030200 becomes
    // 0x0302.
    long long sub = *cls >> 8;  // base class and subclass
    // VGA and 3D controllers, and the processing accelerators that AMD Instinct
    // cards list as (0x0380 for MI100/MI200, 0x1200 for MI300); only NVIDIA and
    // AMD are counted below, so other vendors' accelerators stay out.
    if (sub != 0x0300 && sub != 0x0302 && sub != 0x0380 && sub != 0x1200) continue;
    auto vendor = readHex(dev / "vendor");
    if (!vendor) continue;
    if (*vendor == 0x10de) {
      names.emplace_back("NVIDIA");
    } else if (*vendor == 0x1002) {
      names.emplace_back("AMD");
    }
  }
  // The count is per device, while joinVendors names a vendor once: two NVIDIA cards and one AMD
  // card give 3 and "NVIDIA/AMD".
  return AdapterInventory{static_cast<int>(names.size()), joinVendors(names)};
}

// Collects sets because cpuinfo repeats its block for each logical CPU. A core is the pair of
// socket and core id, since core ids may repeat on another socket: two sockets with cores 0 to 7
// give 16 pairs, where core ids alone would give 8.
CPUTopology readCPUTopology(const fs::path& root) {
  CPUTopology t;
  std::set<std::string> sockets;
  std::set<std::pair<std::string, std::string>> cores;
  std::string fallbackModel;
  if (auto text = core::readFileLimited(root / "proc/cpuinfo", 16 << 20)) {
    std::string physical;
    for (const auto& line : core::split(*text, "\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = core::trim(std::string_view(line).substr(0, colon));
      std::string value = core::trim(std::string_view(line).substr(colon + 1));
      if (key == "model name" && t.model.empty()) {
        // The first CPU's model stands for the whole machine.
        t.model = value;
      } else if ((key == "Model" || key == "Hardware") && fallbackModel.empty()) {
        // Keys are compared with their case, so the numeric "model" line of x86 is not mistaken
        // for a name. The value is used only if no "model name" was found.
        fallbackModel = value;
      } else if (key == "physical id") {
        // Remembered for the "core id" line that follows in the same block; cpuinfo prints the two
        // in this order.
        physical = value;
        sockets.insert(value);
      } else if (key == "core id") {
        cores.insert({physical, value});
      }
    }
  }
  if (t.model.empty()) t.model = fallbackModel;
  if (cores.empty()) {
    // No topology in cpuinfo (common on ARM): the kernel's per-CPU view.
    for (const auto& cpu : listDir(root / "sys/devices/system/cpu")) {
      std::string name = cpu.filename().string();
      // Lets cpu0 and cpu12 through and passes over neighbours such as cpufreq and cpuidle.
      if (!name.starts_with("cpu") || name.size() == 3 ||
          !core::parseInt(std::string_view(name).substr(3))) {
        continue;
      }
      auto pkg = readSysText(cpu / "topology/physical_package_id");
      auto coreId = readSysText(cpu / "topology/core_id");
      // Half a pair would give a wrong core, so a CPU that lacks either value adds nothing.
      if (!pkg || !coreId) continue;
      sockets.insert(*pkg);
      cores.insert({*pkg, *coreId});
    }
  }
  t.sockets = static_cast<int>(sockets.size());
  t.physicalCores = static_cast<int>(cores.size());
  return t;
}

double readMemTotalGB(const fs::path& root) {
  auto text = core::readFileLimited(root / "proc/meminfo", 1 << 20);
  if (!text) return 0;
  for (const auto& line : core::split(*text, "\n")) {
    if (!line.starts_with("MemTotal:")) continue;
    // 9 is the length of "MemTotal:"; the number comes first among the remaining words.
    auto words = core::fields(std::string_view(line).substr(9));
    if (words.empty()) return 0;
    auto kb = core::parseInt(words[0]);
    if (!kb || *kb <= 0) return 0;
    // The kernel states the value in KiB, so 65536000 gives 62.5.
    return core::roundTo(static_cast<double>(*kb) * 1024.0 / (1024.0 * 1024.0 * 1024.0), 2);
  }
  return 0;
}

// Type and speed come from the first module that states a recognizable one, while the module count
// covers the whole list. Modules at DIMM_A1, DIMM_A2, DIMM_B1 and DIMM_B2 with "5600 MT/s" give 4
// modules, 2 channels and speed "5600".
MemoryLayout summarizeMemoryModules(const std::vector<MemoryModuleText>& modules) {
  static const RE2 typeRe(R"((?i)\b(LPDDR[2-6X]*|DDR[2-6])\b)");
  static const RE2 speedRe(R"((?i)\b([0-9]{3,5})\s*(?:MT/s|MHz)\b)");
  MemoryLayout out;
  out.modules = static_cast<int>(modules.size());
  std::set<std::string> channels;
  for (const auto& m : modules) {
    std::string capture;
    if (out.type.empty() && RE2::PartialMatch(m.type, typeRe, &capture)) {
      out.type = core::toUpper(capture);
    }
    if (out.speed.empty() && RE2::PartialMatch(m.speed, speedRe, &capture)) out.speed = capture;
    if (auto key = channelKey(m); !key.empty()) channels.insert(key);
  }
  out.channels = static_cast<int>(channels.size());
  return out;
}

std::optional<MemoryModuleText> decodeSMBIOSMemoryDevice(std::string_view raw) {
  // 0x15 bytes cover the fields that are read without a further check. Later fields depend on len,
  // since older firmware writes shorter records.
  if (raw.size() < 0x15 || static_cast<uint8_t>(raw[0]) != 17) return std::nullopt;
  size_t len = static_cast<uint8_t>(raw[1]);
  // raw also holds the strings behind the formatted area, so len may be smaller than raw but must
  // not reach past it.
  if (len < 0x15 || len > raw.size()) return std::nullopt;
  if (le16(raw, 0x0C) == 0) return std::nullopt;  // empty slot
  MemoryModuleText m;
  m.locator = smbiosString(raw, len, static_cast<uint8_t>(raw[0x10]));
  m.bankLocator = smbiosString(raw, len, static_cast<uint8_t>(raw[0x11]));
  m.type = std::string(smbiosMemoryType(static_cast<uint8_t>(raw[0x12])));
  uint32_t speed = 0;
  if (len >= 0x22) {  // configured speed: what the modules actually run at
    speed = le16(raw, 0x20);
    // 0xFFFF means that the speed does not fit in 16 bits and stands in a 32-bit field, which only
    // longer records have.
    if (speed == 0xFFFF) speed = len >= 0x5C ? le32(raw, 0x58) : 0;
  }
  // Without a configured speed the module's rated speed is used. If that is missing too, the text
  // stays empty and the summary looks to the next module.
  if (speed == 0 && len >= 0x17) {
    speed = le16(raw, 0x15);
    if (speed == 0xFFFF) speed = len >= 0x58 ? le32(raw, 0x54) : 0;
  }
  if (speed != 0) m.speed = std::to_string(speed) + " MT/s";
  return m;
}

std::optional<uint64_t> smbiosMemoryDeviceBytes(std::string_view raw) {
  if (raw.size() < 0x15 || static_cast<uint8_t>(raw[0]) != 17) return std::nullopt;
  size_t len = static_cast<uint8_t>(raw[1]);
  if (len < 0x15 || len > raw.size()) return std::nullopt;
  const uint16_t size = le16(raw, 0x0C);
  if (size == 0) return 0;                  // empty slot
  if (size == 0xFFFF) return std::nullopt;  // present, size unknown
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (size == 0x7FFF) {  // 32 GiB or more: the extended size
    if (len < 0x20) return std::nullopt;
    // The extended size counts MiB in its low 31 bits: 0x8000 is 32768 MiB, or 32 GiB.
    return static_cast<uint64_t>(le32(raw, 0x1C) & 0x7FFFFFFF) * kMiB;
  }
  // The top bit selects KiB: 0x8200 is 512 KiB. The special values must be handled before this
  // point, because 0xFFFF has that bit too and 0x7FFF would pass for a plain number of MiB.
  if (size & 0x8000) return static_cast<uint64_t>(size & 0x7FFF) * 1024;  // in KiB
  return static_cast<uint64_t>(size) * kMiB;
}

double readInstalledRAMGB(const fs::path& root) {
  uint64_t total = 0;
  for (const auto& entry : listDir(root / "sys/firmware/dmi/entries")) {
    // Entries are named by record type and instance, so this prefix picks the memory devices.
    if (!entry.filename().string().starts_with("17-")) continue;
    auto raw = core::readFileLimited(entry / "raw", 64 << 10);
    // A partial sum would look like a full one, so one unreadable record voids the total and
    // scanLinux turns to MemTotal.
    if (!raw) return 0;
    auto bytes = smbiosMemoryDeviceBytes(*raw);
    if (!bytes) return 0;  // one module of unknown size makes the sum wrong
    total += *bytes;
  }
  return core::roundTo(static_cast<double>(total) / (1024.0 * 1024.0 * 1024.0), 2);
}

std::vector<MemoryModuleText> readSMBIOSMemoryModules(const fs::path& root) {
  std::vector<MemoryModuleText> out;
  for (const auto& entry : listDir(root / "sys/firmware/dmi/entries")) {
    if (!entry.filename().string().starts_with("17-")) continue;
    auto raw = core::readFileLimited(entry / "raw", 64 << 10);
    // A record that cannot be read is skipped here, while readInstalledRAMGB gives up on it, so a
    // scan can list modules and still take its RAM size from MemTotal.
    if (!raw) continue;
    if (auto m = decodeSMBIOSMemoryDevice(*raw)) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<NetworkInterface> readNetworkInterfaces(const fs::path& root) {
  constexpr long long kEther = 1;
  constexpr long long kInfiniband = 32;
  static const std::map<long long, std::string> kVendors = {
      {0x15b3, "Mellanox"},   {0x8086, "Intel"},    {0x14e4, "Broadcom"}, {0x10ec, "Realtek"},
      {0x1af4, "Red Hat"},    {0x1d0f, "Amazon"},   {0x1077, "QLogic"},   {0x19a2, "Emulex"},
      {0x1924, "Solarflare"}, {0x1dd8, "Pensando"}, {0x8088, "Wangxun"},  {0x19e5, "Huawei"}};

  // Net devices that belong to an RDMA device: InfiniBand ports, or RoCE when
  // the link layer is Ethernet.
  std::set<std::string> rdma;
  // The set has to be complete before the interfaces are walked, as the RoCE flag is looked up in
  // it.
  for (const auto& dev : listDir(root / "sys/class/infiniband")) {
    for (const auto& net : listDir(dev / "device/net")) rdma.insert(net.filename().string());
  }

  std::vector<NetworkInterface> out;
  for (const auto& dir : listDir(root / "sys/class/net")) {
    std::string name = dir.filename().string();
    if (name == "lo") continue;
    std::error_code ec;
    // Bridges, veth pairs, tunnels and bonds have no device of their own.
    if (!fs::exists(dir / "device", ec)) continue;
    NetworkInterface n;
    n.InterfaceName = name;
    if (auto vendor = readHex(dir / "device/vendor")) {
      if (auto it = kVendors.find(*vendor); it != kVendors.end()) n.Vendor = it->second;
    }
    // The link points at the driver's directory, whose last component is the name: a target ending
    // in drivers/mlx5_core gives "mlx5_core".
    fs::path driver = fs::read_symlink(dir / "device/driver", ec);
    if (!ec) n.Driver = driver.filename().string();
    // A link that is down can read as -1, so values that are not positive leave the field at its
    // default.
    if (auto speed = readInt(dir / "speed"); speed && *speed > 0) n.LinkSpeedMbps = *speed;
    if (auto mtu = readInt(dir / "mtu"); mtu && *mtu > 0) n.MTU = static_cast<int>(*mtu);
    if (auto state = readSysText(dir / "operstate")) n.State = *state;
    // An unreadable type becomes 0, which is neither constant, so both flags end up false.
    auto type = readInt(dir / "type").value_or(0);
    n.Infiniband = type == kInfiniband;
    n.RoCE = type == kEther && rdma.contains(name);
    out.push_back(std::move(n));
  }
  return out;
}

Host scanLinux(const core::Context& ctx, const LinuxScanOptions& opts) {
  Host h = scanGPURuntime(ctx, opts.tools, "linux", /*readCUDAVersion=*/true);
  auto inventory = readPCIDisplayAdapters(opts.root);
  // Must follow the runtime scan: when the inventory is empty, the adapter fields are taken from
  // what that scan put into h.
  applyAdapterInventory(h, inventory.count, inventory.vendors);
  // Calling an empty std::function would throw, so a missing one gives 0.
  h.CPUCores = opts.usableCPUs ? opts.usableCPUs() : 0;
  auto cpu = readCPUTopology(opts.root);
  h.CPUModel = cpu.model;
  h.CPUPhysicalCores = cpu.physicalCores;
  h.CPUSockets = cpu.sockets;
  // Installed RAM: the modules when the firmware tables say, else what the
  // kernel manages (a little less: firmware and kernel reservations).
  h.RAMGB = readInstalledRAMGB(opts.root);
  if (h.RAMGB <= 0) h.RAMGB = readMemTotalGB(opts.root);
  auto modules = readSMBIOSMemoryModules(opts.root);
  if (!modules.empty()) {
    auto layout = summarizeMemoryModules(modules);
    h.MemoryType = layout.type;
    h.MemoryChannels = layout.channels;
    h.MemoryModules = layout.modules;
    h.MemorySpeedMTps = layout.speed;
  }
  h.Network = readNetworkInterfaces(opts.root);
  h.OS = "linux";
  return h;
}

}  // namespace korvanta::hardware
