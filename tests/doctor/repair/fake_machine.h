// A machine made of fake tools: every executable the repairs may call is a
// script in an isolated PATH that appends its name and arguments to one log, so
// a test can compare the exact command sequence. sudo logs and runs the rest of
// its command line; nothing reaches the real package managers or /etc.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/strings.h"
#include "doctor/repair/repair_env.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::doctor::testing {

using korvanta::testing::EnvGuard;
using korvanta::testing::FakeBin;
using korvanta::testing::TempDir;

class FakeMachine {
 public:
  FakeMachine() {
    env_.set("HOME", home.path()).unset("VIRTUAL_ENV").unset("CUDA_HOME").unset("CUDA_PATH");
    log_ = bin.dir().join("calls.log");
    // The fake environment tools the system Python creates.
    venvPython_ =
        bin.dir().write("templates/python3",
                        "#!/bin/sh\nif [ \"$1\" = -c ]; then printf 'venv-python3 -c\\n' >> " +
                            log_ + "; else " + logLine("venv-python3") + "fi\n" + venvPythonBody(),
                        0755);
    venvPip_ =
        bin.dir().write("templates/pip", "#!/bin/sh\n" + logLine("pip") + venvPipBody(), 0755);
    // Plain helpers the scripts and the installer pipeline need.
    bin.add("sh", "exec /bin/sh \"$@\"\n");
  }

  TempDir home;
  FakeBin bin{true};
  TempDir root;  // stands for "/" when system files are edited

  // A script that logs its call, then runs body.
  std::string tool(const std::string& name, const std::string& body = "") const {
    return bin.add(name, logLine(name) + body);
  }
  // A logging tool that fails with the given exit code.
  std::string failingTool(const std::string& name, int code, const std::string& body = "") const {
    return tool(name, body + "exit " + std::to_string(code) + "\n");
  }

  // sudo that logs and runs the command it was given (cp and tee as the real
  // ones, so APT source edits happen on the copies below root).
  void sudo() const {
    tool("sudo",
         "case \"$1\" in cp) shift; exec /bin/cp \"$@\";; tee) shift; exec /usr/bin/tee "
         "\"$@\";; esac\nexec \"$@\"\n");
  }

  // A working system python3: version, venv and virtualenv creation, pip.
  void python(const std::string& version = "Python 3.11.4") const {
    bin.add("python3", pythonBody(version));
  }
  std::string pythonBody(const std::string& version) const {
    return logLine("python3") + "case \"$1\" in\n  --version) echo \"" + version +
           "\";;\n  -m) case \"$2\" in\n    venv|virtualenv) " + makeVenv("$3") +
           ";;\n    pip) [ \"$3\" = config ] && { [ -f " + bin.dir().join("host-index") +
           " ] && /bin/cat " + bin.dir().join("host-index") +
           " && exit 0; exit 1; };;\n  esac;;\nesac\n";
  }
  // Shell text that creates a fake virtual environment at dir.
  std::string makeVenv(const std::string& dir) const {
    return "/bin/mkdir -p \"" + dir + "/bin\" && /bin/cp " + venvPython_ + " \"" + dir +
           "/bin/python3\" && /bin/cp " + venvPip_ + " \"" + dir + "/bin/pip\"";
  }

  // A fake virtual environment made directly, as an earlier repair would have.
  void createVenv(const std::string& dir) const {
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::copy_file(venvPython_, dir + "/bin/python3");
    std::filesystem::copy_file(venvPip_, dir + "/bin/pip");
  }

  // The repair environment of this machine: no terminal, outside China, every
  // header present, no CUDA toolkit; the variables it gives its commands are
  // childEnv.
  RepairEnv repairEnv() {
    RepairEnv e;
    e.home = home.path();
    e.in = &answers;
    e.isTerminal = [this] { return terminal; };
    e.isChinaMainland = [this] { return china; };
    e.root = root.path();
    e.arch = "amd64";
    e.cpuCount = 4;
    e.detectCUDAHome = [this] { return cudaHome; };
    e.pythonDevHeaders = [this](const std::string&) {
      return std::pair<bool, std::string>{headers, headers ? "/fake/Python.h" : ""};
    };
    e.childEnv = childEnv;
    return e;
  }

  bool terminal = false;
  bool china = false;
  bool headers = true;
  std::optional<std::string> cudaHome;
  std::istringstream answers;
  std::shared_ptr<ChildVariables> childEnv = std::make_shared<ChildVariables>();
  // The variables the repair gives its later commands, "NAME=value".
  std::vector<std::string> setVars() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : *childEnv) out.push_back(name + "=" + value);
    return out;
  }

  // The logged calls, with this machine's folders written $BIN and $HOME.
  std::vector<std::string> calls() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      line = core::replaceAll(line, bin.path(), "$BIN");
      line = core::replaceAll(line, home.path(), "$HOME");
      line = core::replaceAll(line, root.path(), "$ROOT");
      out.push_back(line);
    }
    return out;
  }

  std::string logLine(const std::string& name) const {
    return "printf '%s' '" + name + "' >> " + log_ +
           "; for a in \"$@\"; do printf ' %s' \"$a\" >> " + log_ + "; done; printf '\\n' >> " +
           log_ + "\n";
  }

 private:
  // -c scripts are long; the log keeps only the switch. TorchCodec is absent
  // (exit 3) unless the file "codec" holds the exit code of its import.
  std::string venvPythonBody() const {
    const std::string codec = bin.dir().join("codec");
    return "case \"$1\" in\n  --version) echo 'Python 3.11.4';;\n  -c) [ -f " + codec +
           " ] || exit 3; echo 'RuntimeError: Could not load libtorchcodec: libavutil.so.58: "
           "cannot "
           "open shared object file'; exit $(/bin/cat " +
           codec + ");;\nesac\n";
  }
  static std::string venvPipBody() {
    return "[ \"$1\" = config ] && [ \"$2\" = get ] && exit 1\nexit 0\n";
  }

  EnvGuard env_;
  std::string log_, venvPython_, venvPip_;
};

}  // namespace korvanta::doctor::testing
