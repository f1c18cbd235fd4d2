/*
 * Tells how many CPUs the process may use, asked at run time, and which operating system it was
 * built for, settled at compile time.
 */
#include <thread>

#include "hardware/scan.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace korvanta::hardware {

int usableCPUCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The mask reflects limits such as taskset, so it is preferred to the general count below.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string runtimeOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

}  // namespace korvanta::hardware
