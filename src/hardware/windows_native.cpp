// The native queries behind the Windows scan (built on Windows only).
#include <windows.h>

#include "hardware/windows.h"

namespace korvanta::hardware {

WindowsPlatform nativeWindowsPlatform() {
  WindowsPlatform p;
  p.processorName = []() -> std::optional<std::string> {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    char buf[512];
    DWORD size = sizeof(buf);
    DWORD type = 0;
    // size goes in as the buffer's capacity and comes back as the bytes stored; a value longer
    // than 512 bytes fails the call and ends as nullopt.
    LONG rc = RegQueryValueExA(key, "ProcessorNameString", nullptr, &type,
                               reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    // A registry string may be stored with or without its final null, so the length comes from
    // size and trailing nulls are dropped afterwards.
    std::string name(buf, size);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
  };
  p.totalPhysicalBytes = []() -> std::optional<uint64_t> {
    MEMORYSTATUSEX status;
    // Must be set before the call, which fails without it.
    status.dwLength = sizeof(status);  // 64 bytes
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullTotalPhys;
  };
  return p;
}

}  // namespace korvanta::hardware
