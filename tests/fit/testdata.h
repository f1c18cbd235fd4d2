// The model configuration files the fit tests read.
#pragma once

#include <string>

namespace korvanta::fit::fittest {

inline std::string fixture(const char* name) { return std::string(FIT_TESTDATA) + "/" + name; }

}  // namespace korvanta::fit::fittest
