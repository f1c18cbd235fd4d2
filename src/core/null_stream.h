// Where output goes when a caller gave no stream: writes succeed and are
// dropped, so code can write unconditionally instead of checking for null.
#pragma once

#include <ostream>

namespace korvanta::core {

// A stream that discards everything. Each thread gets its own, so formatting
// state (width, flags) is never shared between threads.
std::ostream& nullStream();

}  // namespace korvanta::core
