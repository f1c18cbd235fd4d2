/*
 * Converts Host records to and from JSON. toJSON and hostFromJSON are the entry points; nlohmann
 * finds the to_json and from_json overloads by argument-dependent lookup, which is why they sit in
 * the same namespace as the types, and calls them again for the GPU and network lists. Writers
 * leave out certain empty fields and readers start from a default record, so an omitted field
 * comes back as its zero value. Keys appear in the order they are assigned, because ordered_json
 * keeps insertion order.
 */
#include "hardware/host_json.h"

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "hardware/host.h"

namespace korvanta::hardware {

using nlohmann::ordered_json;

namespace {

// Missing keys keep the field's zero value, as records written by older
// versions (or with omitted fields) must still load.
template <typename T>
void readField(const ordered_json& j, const char* key, T& out) {
  // An explicit null is treated like a missing key. A value of the wrong type makes get_to throw,
  // which hostFromJSON turns into an error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// With omitEmpty false the key is written even for an empty string, so readers of the JSON can
// count on it being there.
void putText(ordered_json& j, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) j[key] = v;
}

template <typename I>
void putInt(ordered_json& j, const char* key, I v, bool omitEmpty) {
  if (!omitEmpty || v != 0) j[key] = v;
}

// Zero counts as empty here. jsonNumber gives whole values without a fraction, and readField still
// loads such an integer into a double.
void putDouble(ordered_json& j, const char* key, double v, bool omitEmpty) {
  if (!omitEmpty || v != 0) j[key] = core::jsonNumber(v);
}

}  // namespace

// Index, model and memory are written even when zero or empty; only the driver version may be left
// out.
void to_json(ordered_json& j, const GPUSpec& g) {
  j = ordered_json::object();
  j["index"] = g.Index;
  j["model"] = g.Model;
  j["vram_gb"] = core::jsonNumber(g.VRAMGB);
  putText(j, "driver_version", g.DriverVersion, true);
}

void from_json(const ordered_json& j, GPUSpec& g) {
  // Resetting first matters because readField leaves its target alone when a key is absent; old
  // contents of g would otherwise survive.
  g = GPUSpec{};
  readField(j, "index", g.Index);
  readField(j, "model", g.Model);
  readField(j, "vram_gb", g.VRAMGB);
  readField(j, "driver_version", g.DriverVersion);
}

void to_json(ordered_json& j, const NetworkInterface& n) {
  j = ordered_json::object();
  j["interface_name"] = n.InterfaceName;
  putText(j, "vendor", n.Vendor, true);
  putText(j, "model", n.Model, true);
  putText(j, "driver", n.Driver, true);
  putInt(j, "link_speed_mbps", n.LinkSpeedMbps, true);
  putInt(j, "mtu", n.MTU, true);
  putText(j, "state", n.State, true);
  // The flags are written only when true, so a missing key means false on loading.
  if (n.Infiniband) j["infiniband"] = true;
  if (n.RoCE) j["roce"] = true;
}

void from_json(const ordered_json& j, NetworkInterface& n) {
  n = NetworkInterface{};
  readField(j, "interface_name", n.InterfaceName);
  readField(j, "vendor", n.Vendor);
  readField(j, "model", n.Model);
  readField(j, "driver", n.Driver);
  readField(j, "link_speed_mbps", n.LinkSpeedMbps);
  readField(j, "mtu", n.MTU);
  readField(j, "state", n.State);
  readField(j, "infiniband", n.Infiniband);
  readField(j, "roce", n.RoCE);
}

// The order of these statements is the key order of the output. The last argument decides whether
// an empty value is dropped: a host without GPUs still carries "gpu_count": 0, but has no "gpus"
// key.
void to_json(ordered_json& j, const Host& h) {
  j = ordered_json::object();
  if (!h.GPUs.empty()) j["gpus"] = h.GPUs;
  putInt(j, "physical_gpu_count", h.PhysicalGPUCount, true);
  putText(j, "physical_gpu_vendor", h.PhysicalGPUVendor, true);
  putText(j, "gpu_runtime_error", h.GPURuntimeError, true);
  putText(j, "gpu_model_summary", h.GPUModelSummary, true);
  putText(j, "gpu_model", h.GPUModel, false);
  putInt(j, "gpu_count", h.GPUCount, false);
  putDouble(j, "vram_gb_per_gpu", h.VRAMGBPerGPU, false);
  putDouble(j, "total_vram_gb", h.TotalVRAMGB, false);
  putText(j, "driver_version", h.DriverVersion, false);
  putText(j, "cuda_version", h.CUDAVersion, true);
  putText(j, "cpu_model", h.CPUModel, true);
  putInt(j, "cpu_cores", h.CPUCores, false);
  putInt(j, "cpu_physical_cores", h.CPUPhysicalCores, true);
  putInt(j, "cpu_sockets", h.CPUSockets, true);
  putDouble(j, "ram_gb", h.RAMGB, true);
  putText(j, "memory_type", h.MemoryType, true);
  putInt(j, "memory_channels", h.MemoryChannels, true);
  putInt(j, "memory_modules", h.MemoryModules, true);
  putText(j, "memory_speed_mtps", h.MemorySpeedMTps, true);
  if (!h.Network.empty()) j["network"] = h.Network;
  putText(j, "os", h.OS, false);
}

// Key names must match those in to_json exactly: a misspelt one raises no error and just leaves
// the field at its default.
void from_json(const ordered_json& j, Host& h) {
  h = Host{};
  readField(j, "gpus", h.GPUs);
  readField(j, "physical_gpu_count", h.PhysicalGPUCount);
  readField(j, "physical_gpu_vendor", h.PhysicalGPUVendor);
  readField(j, "gpu_runtime_error", h.GPURuntimeError);
  readField(j, "gpu_model_summary", h.GPUModelSummary);
  readField(j, "gpu_model", h.GPUModel);
  readField(j, "gpu_count", h.GPUCount);
  readField(j, "vram_gb_per_gpu", h.VRAMGBPerGPU);
  readField(j, "total_vram_gb", h.TotalVRAMGB);
  readField(j, "driver_version", h.DriverVersion);
  readField(j, "cuda_version", h.CUDAVersion);
  readField(j, "cpu_model", h.CPUModel);
  readField(j, "cpu_cores", h.CPUCores);
  readField(j, "cpu_physical_cores", h.CPUPhysicalCores);
  readField(j, "cpu_sockets", h.CPUSockets);
  readField(j, "ram_gb", h.RAMGB);
  readField(j, "memory_type", h.MemoryType);
  readField(j, "memory_channels", h.MemoryChannels);
  readField(j, "memory_modules", h.MemoryModules);
  readField(j, "memory_speed_mtps", h.MemorySpeedMTps);
  readField(j, "network", h.Network);
  readField(j, "os", h.OS);
}

// Strings in the record must be valid UTF-8, as dump() throws on other bytes.
std::string toJSON(const Host& host) {
  ordered_json j = host;
  return j.dump();
}

core::Result<Host> hostFromJSON(std::string_view text) {
  // Parsing and field conversion both report problems by throwing; catching here keeps exceptions
  // from reaching callers, who get a Result instead.
  try {
    auto j = ordered_json::parse(text);
    // Needed because find() on a non-object just reports nothing found: without this check, the
    // text "5" would load as an all-default Host.
    if (!j.is_object()) return core::fail(core::errorf("decode host: not a JSON object"));
    return j.get<Host>();
  } catch (const std::exception& e) {
    return core::fail(core::errorf("decode host: {}", e.what()));
  }
}

}  // namespace korvanta::hardware
