/*
 * Answers whether this build has the connector switched on.
 */
#include "vornex/feature.h"

#include "settings/settings.h"

namespace korvanta::vornex {

bool IsEnabled() { return settings::switchEnabled(settings::buildDefaults().connectorSwitch); }

}  // namespace korvanta::vornex
