/*
 * Pins the JSON text of a Host by comparing whole strings, so a changed key name, key order,
 * number format or omission rule fails here. One test takes a default Host, one fills a Host and
 * feeds toJSON's text back through hostFromJSON, and one gives the parser input it must refuse.
 */
#include "hardware/host_json.h"

#include <gtest/gtest.h>

#include "hardware/host.h"

namespace korvanta::hardware {
namespace {

// Seven keys are written even at zero or empty; the others, such as gpus, ram_gb and network, are
// left out when unset.
TEST(HostJSON, EmptyHostKeepsOnlyRequiredKeysInOrder) {
  Host h;
  EXPECT_EQ(toJSON(h), R"x({"gpu_model":"","gpu_count":0,"vram_gb_per_gpu":0,"total_vram_gb":0,)x"
                       R"x("driver_version":"","cpu_cores":0,"os":""})x");
}

TEST(HostJSON, FullHostWritesEveryKeyInRecordOrderAndRoundTrips) {
  Host h;
  // The second GPU has an empty driver version, so its object ends after vram_gb. Its index of 2
  // shows that gaps in the numbering survive.
  h.GPUs = {{0, "NVIDIA RTX 4090", 24, "550.54"}, {2, "NVIDIA RTX 4090", 24, ""}};
  h.PhysicalGPUCount = 3;
  h.PhysicalGPUVendor = "NVIDIA/Intel";
  h.GPURuntimeError = "x";
  h.GPUModelSummary = "2x NVIDIA RTX 4090 (24.00 GB VRAM)";
  h.GPUModel = "NVIDIA RTX 4090";
  h.GPUCount = 2;
  h.VRAMGBPerGPU = 24;
  h.TotalVRAMGB = 47.5;
  h.DriverVersion = "550.54";
  h.CUDAVersion = "12.4";
  h.CPUModel = "AMD EPYC";
  h.CPUCores = 64;
  h.CPUPhysicalCores = 32;
  h.CPUSockets = 1;
  h.RAMGB = 251.53;
  h.MemoryType = "DDR5";
  h.MemoryChannels = 8;
  h.MemoryModules = 8;
  h.MemorySpeedMTps = "4800";
  // lo2 carries nothing but a name, so one key is left of it. Reading it back must restore the
  // defaults of the dropped keys for the final equality to hold.
  h.Network = {{"eth0", "", "", "mlx5_core", 100000, 9000, "up", false, true},
               {"lo2", "", "", "", 0, 0, "", false, false}};
  h.OS = "linux";

  std::string text = toJSON(h);
  EXPECT_EQ(
      text,
      R"x({"gpus":[{"index":0,"model":"NVIDIA RTX 4090","vram_gb":24,"driver_version":"550.54"},)x"
      R"x({"index":2,"model":"NVIDIA RTX 4090","vram_gb":24}],"physical_gpu_count":3,)x"
      R"x("physical_gpu_vendor":"NVIDIA/Intel","gpu_runtime_error":"x",)x"
      R"x("gpu_model_summary":"2x NVIDIA RTX 4090 (24.00 GB VRAM)","gpu_model":"NVIDIA RTX 4090",)x"
      R"x("gpu_count":2,"vram_gb_per_gpu":24,"total_vram_gb":47.5,"driver_version":"550.54",)x"
      R"x("cuda_version":"12.4","cpu_model":"AMD EPYC","cpu_cores":64,"cpu_physical_cores":32,)x"
      R"x("cpu_sockets":1,"ram_gb":251.53,"memory_type":"DDR5","memory_channels":8,)x"
      R"x("memory_modules":8,"memory_speed_mtps":"4800","network":[{"interface_name":"eth0",)x"
      R"x("driver":"mlx5_core","link_speed_mbps":100000,"mtu":9000,"state":"up","roce":true},)x"
      R"x({"interface_name":"lo2"}],"os":"linux"})x");

  auto back = hostFromJSON(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, h);
}

TEST(HostJSON, MalformedInputIsAnError) {
  // No text, valid JSON of the wrong top-level type, and a string where a number belongs.
  for (const char* text : {"", "[1]", R"x({"gpu_count":"two"})x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(hostFromJSON(text).has_value());
  }
}

}  // namespace
}  // namespace korvanta::hardware
