// The names the platforms' service managers know the worker's two services
// by: the connector (the network's client) and the managed vLLM model service.
// The command line writes and drives them, the dashboard reads and drives
// them, and the service files are named after them.
#pragma once

#include <string_view>

namespace korvanta::vornex {

// systemd units.
inline constexpr std::string_view kConnectorUnit = "vorn.service";
inline constexpr std::string_view kModelUnit = "vorn-model.service";
// launchd labels.
inline constexpr std::string_view kConnectorLabel = "korvanta.vorn";
inline constexpr std::string_view kModelLabel = "korvanta.vorn-model";
// Windows scheduled tasks.
inline constexpr std::string_view kConnectorTask = "Korvanta Vorn";
inline constexpr std::string_view kModelTask = "Korvanta Vorn vLLM";

}  // namespace korvanta::vornex
