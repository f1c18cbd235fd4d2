/*
 * Builds one discarding stream per thread, on its first call there.
 */
#include "core/null_stream.h"

namespace korvanta::core {

std::ostream& nullStream() {
  thread_local NullStream out;
  return out;
}

}  // namespace korvanta::core
