// The connector's feature switch. The worker network's addresses are settings
// (settings/settings.h), passed in by the callers.
#pragma once

namespace korvanta::vornex {

// The build's switch (KORVANTA_VORNEX_ENABLED at configure time).
bool IsEnabled();
inline bool Enabled() { return IsEnabled(); }

}  // namespace korvanta::vornex
