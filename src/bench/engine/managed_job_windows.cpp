// The Win32 job system: servers start suspended in a new process group, are
// assigned to a job that kills everything in it when its last handle closes,
// and only then run. Built on Windows only.

#include <windows.h>
// windows.h first: the Toolhelp header depends on its types.
#include <tlhelp32.h>

#include <string>

#include "bench/engine/managed_job.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace {

// Must run straight after the call that failed: the thread's error code is read first because the
// calls below may overwrite it.
core::Error lastError() {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, hence the cast of &text and the LocalFree below. Inserts are
  // ignored because no values are passed for them.
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 ? core::trim(std::string(text, n)) : "";
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return core::Error(message);
}

HANDLE toHandle(OSHandle h) { return reinterpret_cast<HANDLE>(h); }
OSHandle fromHandle(HANDLE h) { return reinterpret_cast<OSHandle>(h); }

class Win32JobSystem final : public ProcessJobSystem {
 public:
  core::Result<OSHandle> createJob() override {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return core::fail(lastError());
    return fromHandle(job);
  }

  core::Status setKillOnJobClose(OSHandle job) override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The structure was zeroed above, so the job gets this one flag and no other limit.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(toHandle(job), JobObjectExtendedLimitInformation, &info,
                                   sizeof info)) {
      return core::fail(lastError());
    }
    return {};
  }

  core::Result<OSHandle> openProcessForJob(long pid) override {
    // These are the two rights that AssignProcessToJobObject demands of the process handle.
    HANDLE process =
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return core::fail(lastError());
    return fromHandle(process);
  }

  core::Status assignProcessToJob(OSHandle job, OSHandle process) override {
    if (!::AssignProcessToJobObject(toHandle(job), toHandle(process))) {
      return core::fail(lastError());
    }
    return {};
  }

  core::Result<std::vector<ThreadEntry>> threadSnapshot() override {
    // A thread snapshot ignores the process ID argument and covers the whole system, so the caller
    // has to pick out its own threads by ownerPID.
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // This call reports failure with INVALID_HANDLE_VALUE, where the other openers in this class
    // return null.
    if (snap == INVALID_HANDLE_VALUE) return core::fail(lastError());
    std::vector<ThreadEntry> threads;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry)) {
      threads.push_back({entry.th32ThreadID, entry.th32OwnerProcessID});
      entry.dwSize = sizeof entry;
    }
    // Saved before CloseHandle, which may change the thread's error code; on failure it is put
    // back so that lastError describes the walk.
    const DWORD end = ::GetLastError();
    ::CloseHandle(snap);
    // ERROR_NO_MORE_FILES is how a finished walk ends; another nonzero code discards the partial
    // list.
    if (end != ERROR_NO_MORE_FILES && end != ERROR_SUCCESS) {
      ::SetLastError(end);
      return core::fail(lastError());
    }
    return threads;
  }

  core::Result<OSHandle> openThreadForResume(unsigned long threadID) override {
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadID);
    if (thread == nullptr) return core::fail(lastError());
    return fromHandle(thread);
  }

  core::Status resumeThread(OSHandle thread) override {
    // ResumeThread returns the previous suspend count, so 0 is a success and just the all-ones
    // value means failure.
    if (::ResumeThread(toHandle(thread)) == static_cast<DWORD>(-1)) return core::fail(lastError());
    return {};
  }

  void closeHandle(OSHandle handle) override { ::CloseHandle(toHandle(handle)); }
};

}  // namespace

ProcessJobSystem* platformJobSystem() {
  // Stateless; never destroyed so the exit path can still close jobs.
  static auto* sys = new Win32JobSystem;
  return sys;
}

}  // namespace korvanta::bench
