// The managed model service preparation: hub choice, freeing the GPU, the
// name-to-repository mapping, vLLM, the download and the serve arguments.
#include "vornex/manager/model_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/engine/launch_args.h"
#include "bench/input/input.h"
#include "core/escape.h"
#include "core/files.h"
#include "core/strings.h"
#include "vornex/catalog.h"
#include "vornex/detail.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHuggingFace = "huggingface";
constexpr std::string_view kModelScope = "modelscope";
constexpr std::string_view kLocal = "local";

// Trimmed, lower-cased, "hf" read as "huggingface".
std::string normalizeSource(std::string_view source) {
  // A blank source stays empty, which the callers below treat the same as "auto".
  std::string s = core::toLower(core::trim(source));
  return s == "hf" ? std::string(kHuggingFace) : s;
}

std::string_view sourceDisplayName(std::string_view source) {
  return source == kModelScope ? "ModelScope" : "Hugging Face";
}

// What stat says about a path: absent (with the reason), a directory, or a
// file with or without an execute bit.
struct PathInfo {
  bool exists = false;
  bool directory = false;
  bool executable = false;
  core::Error error;
};

// Collects everything from one stat call, so the answers describe the same moment. Because stat
// follows symbolic links, a link to a directory counts as a directory and a dangling link as
// absent.
PathInfo inspectPath(const std::string& path) {
  PathInfo info;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The text is taken from errno right after the failed call, before another call can change it.
    info.error = core::errorf("stat {}: {}", path, core::errnoText(errno));
    return info;
  }
  info.exists = true;
  info.directory = S_ISDIR(st.st_mode);
  // One execute bit for owner, group or others is enough: mode 0744 leaves 0100 and counts, 0644
  // leaves 0 and does not. Whether the current user holds that bit is not tested.
  info.executable = (st.st_mode & 0111) != 0;
  return info;
}

// A usable executable file for the target platform (Windows has no execute bit).
bool isExecutableFile(const vornexManager& m, const std::string& path) {
  PathInfo info = inspectPath(path);
  return info.exists && !info.directory && (m.goos == "windows" || info.executable);
}

// The service runs from another working directory, so a path the user gave
// relative to this one is made absolute before it reaches the definition.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Normalising works on the text alone, so symbolic links stay unresolved and the target need not
  // exist. From /srv/app, the path models/../m becomes /srv/app/m. If the working directory cannot
  // be read, the path is returned as it was given.
  return ec ? path : abs.lexically_normal().string();
}

// For "org/name" this gives "org"; a name without a slash is returned whole.
std::string beforeSlash(std::string_view repo) {
  size_t slash = repo.find('/');
  return std::string(slash == std::string_view::npos ? repo : repo.substr(0, slash));
}

// Both figures are guessed from the text of a repository name or path and overwrite what the model
// held. They stand in where no registry entry supplies them.
void applySpecs(models::Model& model, std::string_view text) {
  models::ModelSpecs specs = models::GuessModelSpecs(text);
  model.ParamsB = specs.paramsB;
  model.ContextLen = specs.contextLength;
}

// The registry model and repository reference for the network model name.
struct ResolvedModel {
  models::Model model;
  // A repository id on the chosen hub or, when the user gave one, possibly a local path;
  // prepareVornexModelService tells them apart.
  std::string reference;
  // Starts as the requested hub but may change: discovery sets it to the hub of the model it
  // found, and a local directory turns it into "local".
  std::string source;
};

// Tries the user's own reference, then the catalog entry, then the registry, and falls back to a
// hub search whenever these leave the reference empty. The first three keep the chosen source; the
// search may replace it.
core::Result<ResolvedModel> resolveReference(const core::Context& ctx, std::ostream& w,
                                             const vornexModelRequest& req, std::string source,
                                             const std::optional<vornex::ModelConfig>& entry,
                                             const vornexManager& m) {
  const std::string& name = req.modelName;
  ResolvedModel r;
  r.model.ID = name;
  r.model.Name = name;
  r.source = std::move(source);
  // Captures r by reference, so it follows r.source as it stands at the time of the call. The
  // discovery step relies on this when it calls refFor after changing the source.
  auto refFor = [&](const models::Model& model) {
    return r.source == kModelScope ? model.ModelScopeID : model.HFRepo;
  };
  if (!core::trim(req.modelRef).empty()) {
    // An explicit reference is taken as given and wins over the catalog, although a catalog entry
    // still contributes its serve arguments later on.
    r.reference = core::trim(req.modelRef);
    applySpecs(r.model, r.reference);
  } else if (entry) {
    r.model.Publisher = beforeSlash(entry->HFRepo);
    r.model.HFRepo = entry->HFRepo;
    r.model.ModelScopeID = entry->ModelScopeID;
    applySpecs(r.model, entry->HFRepo);
    // The entry may lack an id for the chosen hub. The reference is then empty and the search
    // below takes over, without consulting the registry.
    r.reference = refFor(r.model);
  } else {
    auto registry = m.prep.loadDefaultRegistry
                        ? m.prep.loadDefaultRegistry()
                        : core::Result<models::Registry>(
                              core::fail(core::Error("the model registry is not configured")));
    if (!registry) {
      return core::fail(detail::wrapAround(
          registry.error(), fmt::format("resolve local model for {}: ", core::quote(name)),
          "; use --model-ref to specify it"));
    }
    // The registry models are marked for this one name first, because the loop tests the two
    // fields VornexAvailable and VornexModelName.
    registry->MarkVornexSupport({name});
    for (const models::Model& candidate : registry->Models) {
      if (candidate.VornexAvailable && core::equalFold(candidate.VornexModelName, name)) {
        r.model.Publisher = candidate.Publisher;
        r.model.HFRepo = candidate.HFRepo;
        r.model.ModelScopeID = candidate.ModelScopeID;
        r.model.ParamsB = candidate.ParamsB;
        r.model.ContextLen = candidate.ContextLen;
        // The first match ends the loop even if it has no repository on the chosen hub; that case
        // also goes on to discovery.
        r.reference = refFor(candidate);
        break;
      }
    }
  }
  if (core::trim(r.reference).empty()) {
    w << fmt::format("No local mapping for {}; searching Hugging Face and ModelScope...\n", name);
    auto found = m.prep.discoverHubModel ? m.prep.discoverHubModel(ctx, name)
                                         : core::Result<models::Model>(core::fail(
                                               core::Error("hub discovery is not configured")));
    if (!found) {
      return core::fail(detail::wrapAround(
          found.error(), fmt::format("discover Vornex model {}: ", core::quote(name)),
          "; use --model-ref to specify it"));
    }
    // Replaces the whole model, including the ID and Name set at the top. The network name is not
    // lost, as later steps read it from the request.
    r.model = *found;
    // A hub search names the hub it found the model on by the field it fills.
    r.source = r.model.HFRepo.empty() && !r.model.ModelScopeID.empty() ? std::string(kModelScope)
                                                                       : std::string(kHuggingFace);
    r.reference = refFor(r.model);
    w << fmt::format("Discovered {} on {}.\n", r.reference, r.source);
  }
  return r;
}

// Downloads the model into the program's model store; returns its directory.
core::Result<std::string> downloadModel(const core::Context& ctx, std::ostream& w,
                                        const std::string& vllm, ResolvedModel& r,
                                        const vornexModelRequest& req, const vornexManager& m) {
  // The hub's Python package matters for the built-in download. A custom modelPuller does that
  // work itself, so the check and a possible install are skipped.
  if (!m.modelPuller) {
    if (auto st = ensureVornexModelSource(w, vllm, r.source, m); !st) return core::fail(st.error());
  }
  if (r.source == kModelScope) {
    // The reference is written back into the field of its own hub, since it may have come from the
    // user and not be in the model yet. For ModelScope the Hugging Face id is cleared so that it
    // cannot compete with it.
    r.model.ModelScopeID = r.reference;
    r.model.HFRepo.clear();
  } else {
    r.model.HFRepo = r.reference;
  }
  w << fmt::format("[1/5] Resolved {} to {} on {}\n", req.modelName, r.reference, r.source);
  w << "[2/5] Checking Korvanta model storage and cache\n";
  w << "[3/5] Downloading model with Korvanta\n";
  bench::Input in;
  in.Ctx = ctx;
  in.Model = r.model;
  in.ModelSource = r.source;
  in.Quantization = "fp16";
  in.PullModel = true;
  in.ManageModelCache = true;
  in.CachePolicy = bench::CachePolicy::Keep;
  in.MinFreeDiskGB = 5;
  in.EngineName = "vllm";
  in.LogMode = bench::LogMode::Detail;
  // Passing the vLLM path lets pullModel prefer the download tool of that environment, the same
  // one ensureVornexModelSource has just checked.
  auto dir = m.pullModel(w, in, vllm);
  if (!dir) {
    return core::fail(
        core::wrap(dir.error(), "download Vornex model {}", core::quote(req.modelName)));
  }
  w << fmt::format("[3/5] Snapshot ready at {}\n", *dir);
  return *dir;
}

// Combines the builder's arguments, the catalog's extra ones and the prefix caching switch, in
// that order.
std::vector<std::string> serveArguments(const std::string& modelDir, const vornexModelRequest& req,
                                        const std::optional<vornex::ModelConfig>& entry,
                                        const vornexManager& m) {
  bench::Input in;
  in.Model.ID = req.modelName;
  in.Model.Name = req.modelName;
  // The local directory stands in for the repository id, so the builder receives files already on
  // disk, while ID, Name and RequestModel keep the network's name for the model.
  in.Model.HFRepo = modelDir;
  in.RequestModel = req.modelName;
  in.EngineName = "vllm";
  std::vector<std::string> args =
      bench::BuildVLLMServeArgsForInput(fmt::format("127.0.0.1:{}", req.port), in, m.prep.argsEnv);
  // The argument builder runs with no knowledge of the catalog, so model-specific options are
  // appended after its output.
  if (entry) args.insert(args.end(), entry->VLLMArgs.begin(), entry->VLLMArgs.end());
  args.push_back("--enable-prefix-caching");
  return args;
}

}  // namespace

// An explicit hub is returned without a prompt and an unknown one is an error; the question is
// asked for an empty source or "auto". The result is the normalised name that
// prepareVornexModelService accepts.
core::Result<std::string> selectVornexModelSource(std::istream& in, std::ostream& w,
                                                  std::string_view requested,
                                                  const vornexManager& m) {
  std::string source = normalizeSource(requested);
  if (source == kHuggingFace || source == kModelScope) return source;
  if (!source.empty() && source != "auto") {
    return core::fail(core::Error("--model-source must be auto, huggingface, or modelscope"));
  }
  // Without a region check the host counts as outside mainland China, which puts Hugging Face
  // first.
  bool china = m.prep.isChinaMainland && m.prep.isChinaMainland();
  std::string_view first = china ? kModelScope : kHuggingFace;
  std::string_view second = china ? kHuggingFace : kModelScope;
  w << fmt::format("Model sources for this host:\n  [1] {} (recommended)\n  [2] {}\n",
                   sourceDisplayName(first), sourceDisplayName(second));
  auto answer = readVornexPrompt(in, w, "Select model source [1-2] (default 1): ");
  if (!answer) return core::fail(core::wrap(answer.error(), "read model source selection"));
  // The numbers refer to the order shown, not to fixed hubs: on a host in mainland China "1" means
  // ModelScope and "2" Hugging Face. End of input also arrives as an empty answer and takes the
  // recommended hub.
  if (answer->empty() || *answer == "1") return std::string(first);
  if (*answer == "2") return std::string(second);
  return core::fail(core::Error("model source selection must be 1 or 2"));
}

// Lists first, asks once for the whole list, and then ends the processes one by one. Success means
// there was nothing to list, no way to list, or that each listed process was stopped or had
// already exited.
core::Status vornexManager::clearOccupiedGPUs(std::istream& in, std::ostream& w) const {
  // A platform without process inspection is not an error; the start goes on without this step.
  if (!listGPUProcesses) return {};
  auto procs = listGPUProcesses();
  if (!procs) return core::fail(core::wrap(procs.error(), "inspect GPU processes"));
  if (procs->empty()) {
    w << "GPU is available.\n";
    return {};
  }
  // Process names are chosen by whoever started the process: escaped, they
  // cannot rewrite the list the user is consenting to.
  w << "GPU is occupied by:\n";
  for (const hardware::gpuProcess& p : *procs) {
    std::string parent = fmt::format("{} ({})", p.ParentPID, core::escapeControl(p.ParentName));
    if (p.ParentSystem) parent += ", protected system process";
    w << fmt::format("  PID {} ({}), {}, parent {}\n", p.PID, core::escapeControl(p.Name),
                     core::escapeControl(p.UsedMemory), parent);
  }
  auto answer = readVornexPrompt(in, w, "Force-stop these processes and continue? [y/N]: ");
  if (!answer) return core::fail(core::wrap(answer.error(), "read GPU process confirmation"));
  // Consent has to be explicit. Declining is returned as an error, so that the caller stops
  // instead of starting a model on an occupied GPU.
  if (!detail::isYes(*answer)) return core::fail(core::Error("GPU is occupied; start cancelled"));
  // Checked after the answer, so the user still sees what holds the GPU even where this program
  // cannot end it.
  if (!terminateGPUProcess) {
    return core::fail(core::Error("GPU process termination is unavailable on this platform"));
  }
  // Termination ends the process (with the processes it started unless its
  // parent is protected), never the parent itself; a process that ended while
  // the user was asked, or whose id went to another, is reported as gone.
  for (const hardware::gpuProcess& p : *procs) {
    if (auto st = terminateGPUProcess(p); !st) {
      // A process that is already gone has freed the GPU, which is the goal, so the loop carries
      // on. Other errors end it at once, leaving later processes running and earlier ones stopped.
      if (core::is(st.error(), hardware::ProcessExited())) {
        w << fmt::format("GPU process {} had already exited; nothing was stopped.\n", p.PID);
        continue;
      }
      return core::fail(core::wrap(st.error(), "stop GPU process {}", p.PID));
    }
    if (p.ParentSystem) {
      w << fmt::format("Stopped GPU process {}; protected parent {} was not touched.\n", p.PID,
                       p.ParentPID);
    } else {
      w << fmt::format(
          "Stopped GPU process {} and the processes it started; parent {} was not touched.\n",
          p.PID, p.ParentPID);
    }
  }
  return {};
}

// Runs in a fixed order: hub, catalog, reference, local check, vLLM, download, arguments. Each
// step uses what the earlier ones settled, and the first failure ends the preparation. It returns
// the service's command without writing a definition.
core::Result<vornexModelService> prepareVornexModelService(const core::Context& ctx,
                                                           std::ostream& w,
                                                           const vornexModelRequest& req,
                                                           const vornexManager& m) {
  std::string source = normalizeSource(req.modelSource);
  if (source.empty() || source == "auto") {
    // The same regional choice as in selectVornexModelSource, but made without asking.
    bool china = m.prep.isChinaMainland && m.prep.isChinaMainland();
    source = std::string(china ? kModelScope : kHuggingFace);
  }
  // An unreadable catalog stops the preparation, while a catalog that does not list the model just
  // leaves entry empty and resolution moves on to the registry.
  auto catalog =
      vornex::LoadCatalog(ctx, m.catalogURL, m.catalogHTTPClient ? &*m.catalogHTTPClient : nullptr);
  if (!catalog) return core::fail(catalog.error());
  const std::optional<vornex::ModelConfig> entry = catalog->Find(req.modelName);

  auto resolved = resolveReference(ctx, w, req, source, entry, m);
  if (!resolved) return core::fail(resolved.error());
  ResolvedModel& r = *resolved;

  std::string modelDir;
  // The test applies to a reference from whichever origin, so a path that exists relative to the
  // working directory is used in place of a hub repository with the same text. An existing plain
  // file is refused, because a directory is needed.
  if (PathInfo local = inspectPath(r.reference); local.exists) {
    if (!local.directory) {
      return core::fail(core::errorf("local model path {} is not a directory", r.reference));
    }
    modelDir = absolutePath(r.reference);
    w << fmt::format("[1/5] Using existing local model at {}\n", modelDir);
    // With the source set to "local", a vLLM install triggered below is told that no hub is
    // involved. The download step, which does need a hub, is skipped.
    r.source = std::string(kLocal);
  }

  // vLLM comes before the download because the download may use the Python and tools beside it,
  // and a missing engine then fails before a large transfer starts.
  auto vllm = resolveVornexVLLM(w, req.vllmPath, r.source, m);
  if (!vllm) return core::fail(vllm.error());

  if (modelDir.empty()) {
    auto dir = downloadModel(ctx, w, *vllm, r, req, m);
    if (!dir) return core::fail(dir.error());
    modelDir = *dir;
  }

  w << "[4/5] Configuring managed vLLM service with the local model\n";
  // The last value is UseModelScope: it is false even for a ModelScope model, as the service is
  // started on a local directory and has nothing left to fetch.
  return vornexModelService{*vllm, serveArguments(modelDir, req, entry, m), false};
}

// Looks at the given path, the managed environment and the search path, in that order, and
// installs the managed engine when none of them has it.
core::Result<std::string> resolveVornexVLLM(std::ostream& w, std::string_view vllmPath,
                                            std::string_view modelSource, const vornexManager& m) {
  // A path given by the user is final: if it is missing or not executable the call fails, rather
  // than quietly using another vLLM.
  if (std::string given = core::trim(vllmPath); !given.empty()) {
    PathInfo info = inspectPath(given);
    if (!info.exists) {
      return core::fail(detail::wrapAround(
          info.error, fmt::format("vLLM executable {} is unavailable: ", core::quote(given)), ""));
    }
    if (info.directory || (m.goos != "windows" && !info.executable)) {
      return core::fail(core::errorf("vLLM path {} is not executable", core::quote(given)));
    }
    return absolutePath(given);
  }

  hardware::Host host;
  if (m.prep.scanHost) {
    // A failed hardware scan is tolerated; the host then keeps its defaults, with the system name
    // filled in from the manager below.
    if (auto scanned = m.prep.scanHost()) host = *scanned;
  }
  if (host.OS.empty()) host.OS = m.goos;
  auto home = m.prep.homeDir ? m.prep.homeDir()
                             : core::Result<std::string>(
                                   core::fail(core::Error("the home directory is not configured")));
  // Stays empty when the home directory is unknown or no environment lookup is set. The path is
  // kept after a failed check, because the install at the end is expected to fill exactly this
  // place.
  std::string managed;
  if (home && m.prep.managedVLLMDir) {
    std::string dir = m.prep.managedVLLMDir(*home, host);
    managed = m.goos == "windows"
                  ? detail::joinFor(m.goos, detail::joinFor(m.goos, dir, "Scripts"), "vllm.exe")
                  : detail::joinFor(m.goos, detail::joinFor(m.goos, dir, "bin"), "vllm");
    if (isExecutableFile(m, managed)) return managed;
  }
  if (m.lookPath) {
    if (auto found = m.lookPath("vllm"); found && !found->empty()) return *found;
  }
  // An unknown home directory is reported this late on purpose of order: a vLLM on the search path
  // does not need it, and only an install does.
  if (!home) return core::fail(core::wrap(home.error(), "locate managed vLLM environment"));
  if (m.goos == "darwin") {
    return core::fail(core::Error(
        "managed vLLM on macOS requires an existing Apple Silicon CPU/vLLM-Metal build; install it "
        "first and pass --vllm-path, or use --model-service=existing"));
  }
  if (m.goos == "windows") {
    return core::fail(core::Error(
        "managed vLLM on native Windows requires an installed community vLLM build; pass "
        "--vllm-path, use WSL2, or use --model-service=existing"));
  }
  if (managed.empty()) {
    return core::fail(core::Error(
        "locate managed vLLM environment: the managed engine environment is not configured"));
  }
  w << "vLLM is not installed; installing the latest compatible vLLM engine...\n";
  if (!m.prep.fixDependencies) {
    return core::fail(
        core::Error("install managed vLLM engine: dependency repair is not configured"));
  }
  // The false refuses a CPU build. The host passed on is the one that produced the managed path,
  // so both refer to the same environment.
  if (auto st = m.prep.fixDependencies(w, modelSource, "vllm", false, host); !st) {
    return core::fail(core::wrap(st.error(), "install managed vLLM engine"));
  }
  // A successful repair is not taken as proof; the file is checked again so that the service
  // definition does not name a missing program.
  if (!isExecutableFile(m, managed)) {
    return core::fail(
        core::errorf("vLLM installation completed but executable was not found at {}", managed));
  }
  return managed;
}

// Makes sure the hub's Python package can be imported by the interpreter beside vLLM, and installs
// it there if not. A source other than the two hubs, such as "local", needs nothing and succeeds.
core::Status ensureVornexModelSource(std::ostream& w, std::string_view vllmExecutable,
                                     std::string_view modelSource, const vornexManager& m) {
  std::string source = core::toLower(core::trim(modelSource));
  std::string_view module;
  std::string_view display;
  if (source == kHuggingFace || source == "hf") {
    module = "huggingface_hub";
    display = "Hugging Face";
  } else if (source == kModelScope) {
    module = "modelscope";
    display = "ModelScope";
  } else {
    return {};
  }
  // For /opt/env/bin/vllm this is /opt/env/bin/python. Using the neighbour keeps the package in
  // vLLM's own environment; a vLLM without one beside it is refused.
  std::string python = detail::joinFor(m.goos, detail::dirFor(m.goos, vllmExecutable),
                                       m.goos == "windows" ? "python.exe" : "python");
  if (PathInfo info = inspectPath(python); !info.exists || info.directory) {
    return core::fail(core::errorf(
        "{} model downloads require vLLM in a virtual environment; use Korvanta's managed vLLM",
        display));
  }
  // The import is just a probe, and a failure is expected when the package is missing, so its
  // error output is kept away from the user.
  std::ostringstream discarded;
  if (m.run(discarded, python, {"-c", "import " + std::string(module)})) return {};
  w << fmt::format(
      "[SYSTEM] {} download dependency is missing; installing it in the vLLM environment...\n",
      display);
  // Calling pip as a module of this interpreter ties the install to the environment that was
  // probed.
  if (auto st = m.run(w, python, {"-m", "pip", "install", "--upgrade", std::string(module)}); !st) {
    return core::fail(core::wrap(st.error(), "install {} support", display));
  }
  return {};
}

// Returns the tool's path in vLLM's own folder, or an empty string when vLLM is unknown or the
// tool is not there.
std::string downloadToolBesideVLLM(std::string_view goos, std::string_view vllmExecutable,
                                   std::string_view tool) {
  if (core::trimView(vllmExecutable).empty()) return "";
  std::vector<std::string_view> names = {tool};
  // The Hugging Face tool goes by two names, and the newer hf is preferred when both are present.
  if (tool == "huggingface-cli") names = {"hf", "huggingface-cli"};
  const std::string folder = detail::dirFor(goos, vllmExecutable);
  for (std::string_view name : names) {
    std::string path =
        detail::joinFor(goos, folder, std::string(name) + (goos == "windows" ? ".exe" : ""));
    // Existence as something other than a directory is enough here; the execute bit is not looked
    // at.
    if (PathInfo info = inspectPath(path); info.exists && !info.directory) return path;
  }
  return "";
}

}  // namespace korvanta::vornex
