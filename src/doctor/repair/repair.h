// Dependency repair: installs what the environment check found missing so that
// a benchmark can run (a working Python, the engine's managed virtual
// environment with the model-hub tools, the engine, the CUDA toolkit, FFmpeg)
// and, for hosts in mainland China, switches to faster package mirrors on
// request. Every command is shown in the report before it runs, and its output
// follows it there. Repairs stop at the first hard failure; warnings only print.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "doctor/repair/repair_env.h"
#include "hardware/host.h"

namespace korvanta::doctor {

// The engine's managed environment with Python, the hub download tools and, for
// vLLM and SGLang, the engine itself; Ollama needs none of it.
core::Status fixDependencies(const RepairEnv& env, std::ostream& w, std::string_view modelSource,
                             std::string_view engineType, bool cpuOnlyAllowed,
                             const hardware::Host& host);

// Ollama or llama.cpp by the platform's usual way; vLLM and SGLang are already
// handled by fixDependencies, any other word needs nothing.
core::Status fixEngineDependency(const RepairEnv& env, std::ostream& w, std::string_view engineType,
                                 const hardware::Host& host);

core::Status installPython(const RepairEnv& env, std::ostream& w, std::string_view os);
// Linux only; elsewhere nothing to do.
core::Status installPythonDevHeaders(const RepairEnv& env, std::ostream& w, std::string_view os);
// Configures an installed toolkit, else installs one with the package manager.
core::Status installCUDAToolkit(const RepairEnv& env, std::ostream& w);
core::Status installFFmpeg(const RepairEnv& env, std::ostream& w, std::string_view os);

// Mirrors for hosts in mainland China.
inline constexpr std::string_view kChinaPyPIIndexURL = "https://pypi.tuna.tsinghua.edu.cn/simple";
inline constexpr std::string_view kChinaAPTMirrorHost = "mirrors.tuna.tsinghua.edu.cn";
// The official archive hosts the APT mirror replaces.
inline constexpr std::array<std::string_view, 4> kOfficialAPTHosts = {
    "archive.ubuntu.com", "security.ubuntu.com", "ports.ubuntu.com", "deb.debian.org"};
// A pip index on one of these is a mirror in mainland China.
inline constexpr std::array<std::string_view, 5> kChinaPipMirrorDomains = {
    "pypi.tuna.tsinghua.edu.cn", "mirrors.aliyun.com", "mirrors.ustc.edu.cn",
    "mirrors.cloud.tencent.com", "repo.huaweicloud.com"};
// APT sources on one of these already use a mirror in mainland China.
inline constexpr std::array<std::string_view, 8> kChinaAPTMirrorDomains = {
    "mirrors.tuna.tsinghua.edu.cn", "mirrors.aliyun.com",
    "mirrors.ustc.edu.cn",          "mirrors.163.com",
    "mirrors.cloud.tencent.com",    "repo.huaweicloud.com",
    "mirrors.bfsu.edu.cn",          "mirror.sjtu.edu.cn"};

// Whether the pip (or "python -m pip") reads its packages from such a mirror.
bool isPipUsingChinaMirror(const RepairEnv& env, const std::string& pip);
bool isPipUsingChinaHostMirror(const RepairEnv& env, const std::string& python);
// Whether the APT sources below env.root already name such a mirror.
bool isAptUsingChinaMirror(const RepairEnv& env);
// The APT sources, relative to env.root: the one-line list, and the folder of
// further lists ("*.list") and deb822 files ("*.sources", Debian 12 and Ubuntu
// 24.04 keep their official sources only there).
inline constexpr std::string_view kAPTSourceList = "etc/apt/sources.list";
inline constexpr std::string_view kAPTSourceFolder = "etc/apt/sources.list.d";
// The source files present below env.root: the list first, then the folder's
// files in name order.
std::vector<std::string> aptSourceFiles(const RepairEnv& env);
// Every official host name in text replaced by the mirror host. A country
// mirror of an official host ("us.archive.ubuntu.com") is replaced whole.
std::string replaceOfficialAPTHosts(std::string_view text);
// Backs up and rewrites the APT sources below env.root, then refreshes APT;
// when no file names an official host, says that nothing was changed instead.
// Runs with the privilege prefix.
core::Status changeLinuxSourcesToChina(const RepairEnv& env, std::ostream& w);

}  // namespace korvanta::doctor
