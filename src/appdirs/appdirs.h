// Where the program keeps its own files: the registry, the database, the key
// file, upload logs and downloaded model weights. Every path into the
// application directory comes from here, decided by the settings it is given
// (KORVANTA_HOME). Nothing is cached, so each call follows its settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/settings.h"

namespace korvanta::appdirs {

inline constexpr std::string_view kHomeVariable = "KORVANTA_HOME";

// KORVANTA_HOME (trimmed, absolute, cleaned) or ~/.config/korvanta. Creates nothing.
core::Result<std::string> Dir(const settings::Settings& s);
// Dir, created with its missing parents (0700) when absent.
core::Result<std::string> Ensure(const settings::Settings& s);
// A file directly inside the directory ("models.yaml"); the name must be a plain
// file name. Creates nothing.
core::Result<std::string> File(const settings::Settings& s, std::string_view name);
// <dir>/reports: upload logs. Not created here.
core::Result<std::string> ReportsDir(const settings::Settings& s);
// <dir>/models: default storage for model weights. Not created here.
core::Result<std::string> ModelStorageDir(const settings::Settings& s);

// The decision behind Dir for a given KORVANTA_HOME value (nullopt = unset) and
// home directory lookup ("" = unknown).
core::Result<std::string> dirFrom(const std::optional<std::string>& homeVariable,
                                  const std::function<std::string()>& userHome);

}  // namespace korvanta::appdirs
