/*
 * Checks how processes using the GPU are listed, inspected and ended. The Windows half replaces
 * every command with a scripted answer and compares the exact command lines; the Linux half starts
 * real shells and watches them through pidfds. In both, the listing records each process with its
 * parent, and termination inspects the process again and compares it with that record before it
 * acts. A protected parent limits the kill to the process itself, otherwise its children go too.
 */
#include "hardware/gpu_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/strings.h"
#include "support/fake_exe.h"

namespace korvanta::hardware {
namespace {

// ---- Windows, through scripted tools -------------------------------------

// A process as the listing recorded it.
gpuProcess listed(int pid, int parent) {
  // StartTime keeps its default here. Linux tests that need a record matching a live process use
  // chosen() instead.
  gpuProcess p;
  p.PID = pid;
  p.Name = "python";
  p.UsedMemory = "1 MiB";
  p.ParentPID = parent;
  return p;
}

// A non-zero exit sets the status but keeps the text, as the failing taskkill case needs both: its
// message joins the exit status with the output.
core::CommandOutput answer(std::string out, int exitCode = 0) {
  core::CommandOutput o;
  o.out = std::move(out);
  o.exitCode = exitCode;
  if (exitCode != 0) o.status = core::fail(core::errorf("exit status {}", exitCode));
  return o;
}

// Must match the command under test character for character, because it serves as the lookup key.
// The doubled braces are fmt escapes for single ones. The answer has the form "800|python.exe":
// the parent's id, then the name of the process itself.
std::string parentScript(int pid) {
  return fmt::format(
      "powershell -NoProfile -Command $p=Get-CimInstance Win32_Process -Filter "
      "\"ProcessId={}\"; if($p){{Write-Output \"$($p.ParentProcessId)|$($p.Name)\"}}",
      pid);
}
// Asks for a name only. The tests use it for the parent, whose id comes from the answer to
// parentScript.
std::string nameScript(int pid) {
  return fmt::format(
      "powershell -NoProfile -Command $p=Get-CimInstance Win32_Process -Filter "
      "\"ProcessId={}\"; if($p){{Write-Output $p.Name}}",
      pid);
}

// Answers commands from a table and records them in order. The functions from tools() hold a
// pointer to this object, so it must outlive them and stay where it is. Answers can still be added
// after tools() was called, since the lookup happens on each run.
struct ScriptedWindows {
  bool hasSMI = true;
  std::map<std::string, core::CommandOutput> answers;
  std::vector<std::string> ran;

  GPUProcessTools tools() {
    GPUProcessTools t;
    t.lookPath = [this](const std::string& name) -> core::Result<std::string> {
      // nvidia-smi is the only program that can be found, and its full path becomes the start of
      // the recorded command. That is why kSMI begins with this path.
      if (name == "nvidia-smi" && hasSMI) return std::string("C:\\nvidia-smi.exe");
      return core::fail(core::Error("not found"));
    };
    t.run = [this](const core::Command& cmd) {
      // Program and arguments are joined by single blanks without quoting, so a key in answers is
      // written the same way.
      std::string line = cmd.program;
      for (const auto& a : cmd.args) line += " " + a;
      ran.push_back(line);
      auto it = answers.find(line);
      // A command without a scripted answer exits with 1 and prints nothing. Tests use this for a
      // process that can no longer be inspected.
      return it == answers.end() ? answer("", 1) : it->second;
    };
    // An id that the tests list or check as a parent to stand for the program itself.
    t.selfPID = 777;
    return t;
  }
};

const std::string kSMI =
    "C:\\nvidia-smi.exe --query-compute-apps=pid,process_name,used_gpu_memory "
    "--format=csv,noheader,nounits";

// Only 1234 and 5678 remain, in the order nvidia-smi gave them. The malformed line, the id "abc",
// process 1 and 9999, whose inspection comes back blank, leave no entry and do not fail the
// listing. Carriage returns and blanks around the fields are trimmed, and the memory figure gets
// its unit added.
TEST(GPUProcessWindows, ListingInspectsEachProcessOnce) {
  ScriptedWindows w;
  w.answers[kSMI] = answer(
      "1234, C:\\venv\\python.exe, 2048\n1234, C:\\venv\\python.exe, 2048\nnot a line\n"
      "1, System, 10\nabc, x, 1\n5678, ollama.exe, 512\r\n9999, gone.exe, 1\n\n");
  w.answers[parentScript(1234)] = answer("800|python.exe\r\n");
  w.answers[nameScript(800)] = answer("explorer.exe\r\n");
  w.answers[parentScript(5678)] = answer(" 4|ollama.exe");
  w.answers[nameScript(4)] = answer("System");
  w.answers[parentScript(9999)] = answer("  \n");  // exited between the two queries
  auto tools = w.tools();
  auto list =
      listGPUProcessesWith(tools, [&](int pid) { return inspectGPUProcessWindows(tools, pid); });
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.PID, 1234);
  EXPECT_EQ(a.Name, "C:\\venv\\python.exe");
  EXPECT_EQ(a.UsedMemory, "2048 MiB");
  EXPECT_EQ(a.ParentPID, 800);
  EXPECT_EQ(a.ParentName, "explorer.exe");
  EXPECT_FALSE(a.ParentSystem);
  const auto& b = (*list)[1];
  EXPECT_EQ(b.PID, 5678);
  EXPECT_EQ(b.UsedMemory, "512 MiB");
  EXPECT_EQ(b.ParentPID, 4);
  EXPECT_EQ(b.ParentName, "System");
  EXPECT_TRUE(b.ParentSystem);
  // 1234 was inspected once although listed twice.
  EXPECT_EQ(std::count(w.ran.begin(), w.ran.end(), parentScript(1234)), 1);
}

TEST(GPUProcessListing, LeavesOutTheProgramAndItsAncestors) {
  ScriptedWindows w;
  w.answers[kSMI] = answer("777, korvanta.exe, 10\n50, cmd.exe, 1\n7, python.exe, 2048\n");
  auto tools = w.tools();  // selfPID 777
  // Going up from 777 leads to 50 and then to 1, where the walk ends.
  const std::map<int, int> parents = {{777, 50}, {50, 1}, {7, 40}};
  std::vector<int> inspected;
  auto list = listGPUProcessesWith(tools, [&](int pid) -> core::Result<ProcessParent> {
    inspected.push_back(pid);
    auto it = parents.find(pid);
    if (it == parents.end()) return core::fail(ProcessExited());
    ProcessParent info;
    info.PID = pid;
    info.ParentPID = it->second;
    return info;
  });
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PID, 7);
  // The ancestors are inspected first and 1 is not inspected at all. The lines for 777 and 50
  // cause no second inspection.
  EXPECT_EQ(inspected, (std::vector<int>{777, 50, 7}));
}

TEST(GPUProcessWindows, ListingFailures) {
  ScriptedWindows none;
  none.hasSMI = false;
  auto tools = none.tools();
  // Captures tools by reference, so each assignment to tools below also changes what this function
  // runs.
  auto inspect = [&](int pid) { return inspectGPUProcessWindows(tools, pid); };
  auto list = listGPUProcessesWith(tools, inspect);
  ASSERT_TRUE(list);
  // No nvidia-smi counts as no GPU processes, a success with an empty list, and no command is
  // started.
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(none.ran.empty());

  ScriptedWindows failing;
  failing.answers[kSMI] = answer("", 9);
  tools = failing.tools();
  list = listGPUProcessesWith(tools, inspect);
  ASSERT_FALSE(list);
  // A failing nvidia-smi is an error and not an empty list, so the caller can tell the two apart.
  EXPECT_EQ(list.error().message(), "exit status 9");

  ScriptedWindows garbled;
  garbled.answers[kSMI] = answer("42, app.exe, 1\n");
  garbled.answers[parentScript(42)] = answer("parent?|app.exe");
  tools = garbled.tools();
  list = listGPUProcessesWith(tools, inspect);
  ASSERT_FALSE(list);
  // An unreadable parent id fails the whole listing, unlike a process that has merely exited.
  EXPECT_EQ(list.error().message(), "strconv.Atoi: parsing \"parent?\": invalid syntax");
}

// Id 0 is protected without any name, and 777 because it is passed in as the program's own id.
// Names are compared without regard to case. Neither a low id such as 5 nor the name smss.exe is
// enough.
TEST(GPUProcessWindows, ProtectedParents) {
  struct Case {
    int pid;
    std::string name;
    bool system;
  };
  for (const auto& c : std::vector<Case>{{0, "", true},
                                         {4, "System", true},
                                         {600, "SERVICES.EXE", true},
                                         {600, "services.exe", true},
                                         {777, "korvanta.exe", true},
                                         {5, "smss.exe", false},
                                         {800, "explorer.exe", false}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.pid));
    EXPECT_EQ(isWindowsSystemParent(c.pid, c.name, 777), c.system);
  }
}

// The current parent has to equal the recorded one before taskkill runs. With 800 recorded and 900
// found, the id is taken to belong to another process and nothing is ended. /T, which includes the
// child processes, is left out when the parent is protected.
TEST(GPUProcessWindows, Termination) {
  struct Case {
    std::string name;
    std::string parentAnswer;  // current inspection of 1234
    std::string parentName;
    int recordedParent;
    std::string taskkill;  // expected command, "" = none runs
    int taskkillExit;
    std::string message;  // "" = success
  };
  for (const auto& c : std::vector<Case>{
           {"tree", "800|python.exe", "explorer.exe", 800, "taskkill /PID 1234 /T /F", 0, ""},
           {"services parent alone", "650|python.exe", "Services.exe", 650, "taskkill /PID 1234 /F",
            0, ""},
           {"system parent alone", "4|python.exe", "System", 4, "taskkill /PID 1234 /F", 0, ""},
           // Reported to the caller as gone, not as stopped.
           {"already gone", "", "", 800, "", 0, "process exited"},
           {"reused id", "900|other.exe", "cmd.exe", 800, "", 0,
            "process parent changed from 800 to 900; refusing to kill reused PID"},
           {"taskkill fails", "800|python.exe", "explorer.exe", 800, "taskkill /PID 1234 /T /F",
            128, "exit status 128: ERROR: The process \"1234\" not found."},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedWindows w;
    if (!c.parentAnswer.empty()) w.answers[parentScript(1234)] = answer(c.parentAnswer);
    // An empty answer does not parse, so the "already gone" row scripts no query at all and the
    // inspection fails.
    auto parent = core::parseInt(c.parentAnswer.substr(0, c.parentAnswer.find('|')));
    if (parent) w.answers[nameScript(*parent)] = answer(c.parentName);
    if (!c.taskkill.empty()) {
      w.answers[c.taskkill] =
          answer(c.taskkillExit ? "ERROR: The process \"1234\" not found.\r\n" : "SUCCESS",
                 c.taskkillExit);
    }
    auto tools = w.tools();
    gpuProcess p = listed(1234, c.recordedParent);
    auto st = terminateGPUProcessWindows(tools, p);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
    const bool killed = std::any_of(w.ran.begin(), w.ran.end(),
                                    [](const std::string& l) { return l.starts_with("taskkill"); });
    EXPECT_EQ(killed, !c.taskkill.empty());
    if (killed) {
      // taskkill is the last command, so the inspection took place before it.
      EXPECT_EQ(w.ran.back(), c.taskkill);
    }
  }
}

// ---- Linux, on real processes --------------------------------------------

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process behind the pidfd has exited (without waiting).
bool exited(int fd) {
  // A pidfd becomes readable once its process has ended, and a timeout of 0 returns at once.
  // Unlike a process id, the descriptor keeps referring to the same process after the id is given
  // out again.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

// A child whose output lines are collected; waits for them without sleeping.
class Spawned {
 public:
  // Starts the script under /bin/sh. A failed start throws, because a constructor has no result to
  // return. The output callback keeps a pointer to this object, and the mutex member already
  // prevents copying or moving it.
  explicit Spawned(const std::string& script) {
    core::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.onStdout = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      out_ += chunk;
      cv_.notify_all();
    };
    auto p = core::Process::start(core::Context::background(), cmd);
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
  }
  // Kills whatever the test holds before it stops the shell, so that a sleep that outlived its
  // parent does not stay behind. Signals go through the pidfds and cannot hit a reused id; for a
  // process that has already ended the call just fails. The shell is stopped here in the body,
  // while the buffer and mutex its callback uses still exist.
  ~Spawned() {
    for (int fd : fds_) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    proc_->stop(std::chrono::milliseconds(0));
  }
  int pid() const { return proc_->pid(); }
  // The value printed after "key " once that line has appeared.
  int value(const std::string& key) {
    // Gives 0 when the line does not appear within 30 seconds or its value is not a number, so
    // callers check for a value above 0 before using it as a process id.
    std::unique_lock lock(mu_);
    int v = 0;
    auto ready = [&] {
      // Searches all output so far on each wake-up, so keys can be asked for in any order. The
      // blank after the key keeps "c" from matching "c1".
      for (const auto& line : core::split(out_, "\n")) {
        if (line.starts_with(key + " ")) {
          v = static_cast<int>(core::parseInt(line.substr(key.size() + 1)).value_or(0));
          return true;
        }
      }
      return false;
    };
    if (!cv_.wait_for(lock, std::chrono::seconds(30), ready)) return 0;
    return v;
  }
  // A pidfd the test holds on pid (and uses to clean up).
  int hold(int pid) {
    // Returns a negative value if the process cannot be opened. The descriptor belongs to this
    // object, so tests must not close it.
    int fd = pidfdOpen(pid);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  core::Status wait() { return proc_->wait(); }

 private:
  std::unique_ptr<core::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<int> fds_;
};

// A process as the Linux listing records it: with its start time.
gpuProcess chosen(int pid, int parent) {
  gpuProcess p = listed(pid, parent);
  // If the process is already gone, StartTime keeps its default and the record matches no start
  // time read from a live process.
  if (auto info = inspectGPUProcessLinux(pid)) p.StartTime = info->StartTime;
  return p;
}

// A holds B (the GPU user), B has two children: A is an ordinary parent.
constexpr const char* kTree =
    "/bin/sh -c 'sleep 1000 & echo c1 $!; sleep 1000 & echo c2 $!; echo b $$; wait' & wait";

TEST(GPUProcessLinux, InspectionReadsTheParentFromProc) {
  // The outer shell is A, and a.pid() is its id. It runs the inner shell B in the background, and
  // B prints the ids of its two sleeps and then its own, so B's id has to be read from the output.
  Spawned a(kTree);
  const int b = a.value("b");
  ASSERT_GT(b, 0);
  auto info = inspectGPUProcessLinux(b);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->PID, b);
  EXPECT_EQ(info->ParentPID, a.pid());
  EXPECT_EQ(info->ParentName, "sh");
  EXPECT_FALSE(info->ParentSystem);

  // A child of this program has a protected parent.
  info = inspectGPUProcessLinux(a.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ParentPID, static_cast<int>(::getpid()));
  EXPECT_TRUE(info->ParentSystem);

  // Process 1 and the program itself are protected parents; a low id alone is not.
  EXPECT_TRUE(isLinuxSystemParent(1, 777));
  EXPECT_TRUE(isLinuxSystemParent(777, 777));
  EXPECT_FALSE(isLinuxSystemParent(5, 777));
}

TEST(GPUProcessLinux, GoneProcessIsTheExitedSentinel) {
  int gone = 0;
  {
    Spawned s("echo b $$");
    gone = s.value("b");
    // Waiting reaps the shell, so its /proc entry is gone before the inspection below.
    ASSERT_TRUE(s.wait());
  }
  auto info = inspectGPUProcessLinux(gone);
  ASSERT_FALSE(info);
  EXPECT_TRUE(core::is(info.error(), ProcessExited()));
  // Ending it is nothing to do, and the caller hears that it was gone.
  auto st = terminateGPUProcessLinux(listed(gone, 1), std::chrono::seconds(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ProcessExited()));
}

TEST(GPUProcessLinux, TerminationEndsTheProcessAndItsTree) {
  Spawned a(kTree);
  const int b = a.value("b"), c1 = a.value("c1"), c2 = a.value("c2");
  ASSERT_GT(b, 0);
  // The descriptors are opened while the processes are alive, since their ids would mean nothing
  // after the kill.
  const int fb = a.hold(b), f1 = a.hold(c1), f2 = a.hold(c2);
  ASSERT_GE(fb, 0);
  // 30 seconds is only an upper limit for a slow machine; the shells and sleeps end on the first
  // signal.
  auto st = terminateGPUProcessLinux(chosen(b, a.pid()), std::chrono::seconds(30));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(exited(fb));
  EXPECT_TRUE(exited(f1));
  EXPECT_TRUE(exited(f2));
  a.wait();  // A's wait ended with B
}

TEST(GPUProcessLinux, ProtectedParentMeansTheProcessAlone) {
  // B is this program's own child: its children stay.
  Spawned b("sleep 1000 & echo c $!; echo b $$; wait");
  const int c = b.value("c");
  ASSERT_GT(c, 0);
  // Holding the sleep also cleans up: it survives its shell in this test, and the destructor then
  // ends it through the descriptor.
  const int fb = b.hold(b.pid()), fc = b.hold(c);
  auto st = terminateGPUProcessLinux(chosen(b.pid(), static_cast<int>(::getpid())),
                                     std::chrono::seconds(30));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(exited(fb));
  EXPECT_FALSE(exited(fc));
}

TEST(GPUProcessLinux, ReusedIdIsRefusedAndLeftRunning) {
  Spawned a(kTree);
  const int b = a.value("b");
  ASSERT_GT(b, 0);
  const int fb = a.hold(b);
  // chosen() reads the true start time, so the wrong parent id is the only mismatch and must be
  // enough to refuse.
  auto st = terminateGPUProcessLinux(chosen(b, a.pid() + 100000), std::chrono::seconds(30));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("process parent changed from {} to {}; refusing to "
                                              "kill reused PID",
                                              a.pid() + 100000, a.pid()));
  EXPECT_FALSE(exited(fb));
}

TEST(GPUProcessLinux, ProcessEndedWhileTheUserWasAskedIsGoneAndItsIdNeverSignalled) {
  // The listing shows X; X ends while the prompt waits.
  gpuProcess shown;
  {
    // exec replaces the shell with sleep under the same id, so x.pid() names a single process
    // without children.
    Spawned x("echo b $$; exec sleep 1000");
    ASSERT_GT(x.value("b"), 0);
    korvanta::testing::FakeBin bin;
    bin.add("nvidia-smi", fmt::format("echo '{}, python3, 1000'\n", x.pid()));
    auto list = platformGPUProcessOps(std::chrono::seconds(5)).listGPUProcesses();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    shown = (*list)[0];
    ASSERT_NE(shown.StartTime, 0u);
  }
  // X was ended by its destructor at the end of the block, so the record now describes a process
  // that no longer exists.
  auto st = terminateGPUProcessLinux(shown, std::chrono::seconds(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ProcessExited()));

  // Its id now names Y, a process with the same parent: the record (X's start
  // time) no longer matches, and "y" must not reach Y.
  Spawned y("echo b $$; exec sleep 1000");
  ASSERT_GT(y.value("b"), 0);
  const int fy = y.hold(y.pid());
  gpuProcess reused = shown;
  // X and Y are both children of this program, so the parent check cannot tell them apart and only
  // the start time can.
  reused.PID = y.pid();
  // Started within the same clock tick the two could not be told apart; the
  // record then stands for an X from the tick before.
  if (reused.StartTime == chosen(y.pid(), 0).StartTime) --reused.StartTime;
  st = terminateGPUProcessLinux(reused, std::chrono::seconds(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ProcessExited()));
  EXPECT_FALSE(exited(fy));
}

TEST(GPUProcessLinux, IgnoredTermIsFollowedByKill) {
  // A signal ignored by the shell stays ignored across exec, so the sleep does not react to TERM
  // either. It can only end by the kill that follows the 50 ms wait.
  Spawned a("/bin/sh -c 'trap \"\" TERM; echo b $$; exec sleep 1000' & wait");
  const int b = a.value("b");
  ASSERT_GT(b, 0);
  const int fb = a.hold(b);
  auto st = terminateGPUProcessLinux(chosen(b, a.pid()), std::chrono::milliseconds(50));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(exited(fb));
}

TEST(GPUProcessLinux, ListingFromNvidiaSMI) {
  Spawned a(kTree);
  const int b = a.value("b");
  ASSERT_GT(b, 0);
  int gone = 0;
  {
    Spawned s("echo b $$");
    gone = s.value("b");
    // Reaps the shell, so the "ghost" line names an id that can no longer be inspected.
    s.wait();
  }
  korvanta::testing::FakeBin bin;
  bin.add(
      "nvidia-smi",
      fmt::format("[ \"$1\" = --query-compute-apps=pid,process_name,used_gpu_memory ] || exit 2\n"
                  "echo '{0}, python3, 1000'\necho '{0}, python3, 1000'\n"
                  "echo '{1}, ghost, 5'\n"
                  // This program and the shell above it: never offered.
                  "echo '{2}, korvanta, 10'\necho '{3}, bash, 1'\n",
                  b, gone, ::getpid(), ::getppid()));
  auto list = platformGPUProcessOps(std::chrono::seconds(5)).listGPUProcesses();
  ASSERT_TRUE(list) << list.error().message();
  // Of the five lines only B remains: its repeat is merged, the ended process is dropped, and this
  // program and its parent are left out.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PID, b);
  EXPECT_EQ((*list)[0].Name, "python3");
  EXPECT_EQ((*list)[0].UsedMemory, "1000 MiB");
  EXPECT_EQ((*list)[0].ParentPID, a.pid());
  EXPECT_EQ((*list)[0].ParentName, "sh");
  EXPECT_FALSE((*list)[0].ParentSystem);
}

}  // namespace
}  // namespace korvanta::hardware
