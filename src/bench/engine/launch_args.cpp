/*
 * Turns a benchmark input and a listen address into argument lists for vLLM, SGLang, llama.cpp and
 * Ollama. The vLLM and SGLang builders settle the model location first, then count the visible
 * GPUs, derive a tensor-parallel size from that count and the model's config.json, and let the
 * size set the GPU memory share. User extras go last, and a default is left out when the extras
 * already carry its flag. Host scans and settings come in through ArgsEnv; nothing is cached here,
 * so each builder call asks again.
 */
#include "bench/engine/launch_args.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "bench/files/gguf.h"
#include "bench/files/quantization.h"
#include "core/files.h"
#include "core/json_bounds.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGPUMemoryFlag = "--gpu-memory-utilization";
constexpr std::string_view kMemFractionFlag = "--mem-fraction-static";

// The entry alone or written as "flag=value".
bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    // The "=" test keeps longer flags with the same prefix apart: for "--tp", "--tp=4" matches and
    // "--tp-size" does not. The size test guards the index.
    if (a == flag || (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=')) {
      return true;
    }
  }
  return false;
}

// The integer following the first occurrence of flag, when there is one.
std::optional<int> separateIntValue(const std::vector<std::string>& args, std::string_view flag) {
  // Stopping one short means a flag in last place counts as having no value.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != flag) continue;
    auto v = core::parseInt(args[i + 1]);
    // The range is checked before the cast, so a number too large for int counts as no value
    // instead of being narrowed. The first occurrence settles it: a bad value there is not made up
    // for by a later one.
    if (v && *v >= INT_MIN && *v <= INT_MAX) return static_cast<int>(*v);
    return std::nullopt;
  }
  return std::nullopt;
}

// A CPU-only engine has no memory fraction to set.
std::vector<std::string> withoutGPUMemoryFlag(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kGPUMemoryFlag) {
      // If the flag is the last entry, this extra step just ends the loop.
      ++i;  // and its value
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// The two fields are separate because a count of 0 with addGPUArgs true means "unknown": the size
// then becomes 1 and the memory flag is still written.
struct VisibleGPUs {
  int count = 0;
  bool addGPUArgs = false;
};

// A failed scan still gets GPU arguments: an engine on a machine we could not
// inspect is far more likely to have a GPU than not.
VisibleGPUs visibleGPUsForArgs(const ArgsEnv& env) {
  if (!env.scanHost) return {0, true};
  auto host = env.scanHost();
  if (!host) return {0, true};
  int count = host->GPUCount;
  if (env.visibleGPUCount) {
    // A failed lookup keeps the physical count. A successful 0 replaces it and turns the GPU
    // arguments off.
    if (auto v = env.visibleGPUCount(host->GPUCount)) count = *v;
  }
  return {count, count > 0};
}

// An integer config value; null or absent is 0, another type fails the decode.
long long intValue(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    // Thrown as the JSON library's own exception type so that the catch in
    // inspectModelConfigParallelDimensions handles it. One wrongly typed size therefore discards
    // the whole list, not just that key.
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer", &*it);
  }
  return it->get<long long>();
}

// The text_config value when it is set, else the top-level one.
long long dimension(const nlohmann::json& cfg, const char* key) {
  auto tc = cfg.find("text_config");
  if (tc != cfg.end() && tc->is_object()) {
    // A nested value below 1 counts as unset and falls through to the top level.
    if (long long v = intValue(*tc, key); v >= 1) return v;
  }
  return intValue(cfg, key);
}

bool present(const nlohmann::json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && !it->is_null();
}

// Sizes that are absent or below 1 add nothing, so the result may be empty even for a readable
// config. Wrong types throw, and the caller catches.
std::vector<long long> parallelDimensions(const nlohmann::json& cfg, std::string_view quant) {
  std::vector<long long> dims;
  // The keys are alternative names for the head count; the first with a positive value wins.
  for (const char* key : {"num_attention_heads", "num_heads", "n_head"}) {
    if (long long heads = dimension(cfg, key); heads >= 1) {
      dims.push_back(heads);
      break;
    }
  }
  if (long long vocab = dimension(cfg, "vocab_size"); vocab >= 1) dims.push_back(vocab);

  if (present(cfg, "quantization_config")) {
    // Indexing a const JSON object requires the key to exist, which present() has just
    // established.
    const auto& qc = cfg["quantization_config"];
    std::vector<long long> blocks;
    if (qc.is_object() && qc.contains("weight_block_size") && !qc["weight_block_size"].is_null()) {
      blocks = qc["weight_block_size"].get<std::vector<long long>>();
    }
    // Block-quantized expert weights are sharded whole blocks at a time.
    for (const char* key : {"moe_intermediate_size", "shared_expert_intermediate_size"}) {
      const long long size = dimension(cfg, key);
      for (long long b : blocks) {
        // A moe_intermediate_size of 1408 with blocks [1, 32] adds 1408 and 44. Blocks that do not
        // divide the size evenly add nothing, and b > 0 keeps the modulo from dividing by zero.
        if (size > 0 && b > 0 && size % b == 0) dims.push_back(size / b);
      }
    }
  }

  const std::string q = core::toLower(quant);
  if (present(cfg, "vision_config") && (core::contains(q, "awq") || core::contains(q, "gptq"))) {
    const auto& vc = cfg["vision_config"];
    const long long hidden = intValue(vc, "hidden_size");
    const long long heads = intValue(vc, "num_attention_heads");
    long long headDim = intValue(vc, "head_dim");
    // Without an explicit head_dim it is derived from the hidden size; heads > 0 guards the
    // division.
    if (headDim < 1 && heads > 0) headDim = hidden / heads;
    long long kv = intValue(vc, "num_key_value_heads");
    // With no key/value head count, every attention head is taken to have its own.
    if (kv < 1) kv = heads >= 1 ? heads : 0;
    // Quantized vision projections pack the fused QKV output in groups of 64.
    const long long h = headDim * 2 * kv + hidden;
    // Hidden size 1280 with 16 heads gives headDim 80 and kv 16, so h is 80 * 2 * 16 + 1280 =
    // 3840, and 60 groups are added.
    if (h > 0 && h % 64 == 0) dims.push_back(h / 64);
  }
  return dims;
}

// n & (n - 1) clears the lowest set bit, so a power of two leaves 0: 8 & 7 is 0, while 6 & 5 is 4.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

ListenAddress splitListenAddress(std::string_view listen) {
  // Searching from the right keeps the colons of an IPv6 host together: "[::1]:8000" gives "::1"
  // and "8000". An empty part stays empty, so ":8000" yields an empty host.
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return {"127.0.0.1", "8000"};
  std::string host(listen.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, std::string(listen.substr(colon + 1))};
}

std::string requestModelName(const Input& in) {
  if (!in.RequestModel.empty()) return in.RequestModel;
  if (domain::parseEngineKind(in.EngineName) == domain::EngineKind::Ollama)
    return mapToOllamaModel(in.Model.ID);
  for (const std::string* name : {&in.Model.HFRepo, &in.Model.ModelScopeID, &in.Model.ID}) {
    // Trimming is just the blank test; the name is returned with its spaces as given.
    if (!core::trim(*name).empty()) return *name;
  }
  return "";
}

std::string modelLocation(const Input& in) {
  if (!in.LocalModelPath.empty()) return in.LocalModelPath;
  if (!in.ModelCacheDir.empty()) return in.ModelCacheDir;
  return in.Model.HFRepo;
}

// The share shrinks as more GPUs take part; the last return covers sizes 2 and 3. It is text
// because it goes straight into the argument list.
std::string gpuMemoryFraction(int tp) {
  if (tp >= 8) return "0.8";
  if (tp >= 4) return "0.82";
  if (tp < 2) return "0.9";
  return "0.85";
}

std::vector<std::string> adjustGPUArgs(const std::vector<std::string>& args, int tp) {
  // Each cap lies above gpuMemoryFraction's default for the same size, so users may go somewhat
  // higher than the default: at size 4 the default is 0.82 and the cap 0.85.
  const double cap = tp <= 1 ? 0.98 : tp <= 3 ? 0.88 : tp <= 7 ? 0.85 : 0.82;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    if ((args[i] == kGPUMemoryFlag || args[i] == kMemFractionFlag) && i + 1 < args.size()) {
      ++i;
      auto v = core::parseDouble(args[i]);
      // At size 2, "0.95" becomes 0.88. A value within the cap, or one that does not parse, is
      // passed on with its exact text. The step above has moved i onto the value, so it is not
      // copied twice.
      out.push_back(v && *v > cap ? core::formatNumber(cap) : args[i]);
    }
  }
  return out;
}

// Tries the caller's own paths first, then HFRepo read as a local path, then the storage folders.
// The first candidate with an existing file wins, so the order of the pushes is the priority.
std::string findModelConfigPath(const Input& in, const ArgsEnv& env) {
  std::string root = in.ModelStorageDir;
  if (root.empty() && env.modelStorageDir) {
    // If the lookup fails, root stays empty and the storage folders are not tried.
    if (auto dir = env.modelStorageDir()) root = *dir;
  }
  const std::string& id = in.Model.ID;
  // A download of "org/model" may lie in "org-model" or in nested folders, so both forms become
  // candidates.
  const std::string flatID = core::replaceAll(id, "/", "-");
  // Downloads live in a folder named after their source (defaultCacheDirForSource).
  const fs::path hfDir = fs::path(root) / domain::modelSourceName(domain::ModelSource::HuggingFace);
  const fs::path msDir = fs::path(root) / domain::modelSourceName(domain::ModelSource::ModelScope);
  std::vector<std::string> candidates = {in.LocalModelPath, in.ModelCacheDir};
  if (!in.Model.HFRepo.empty()) {
    candidates.push_back(in.Model.HFRepo);
    // With an empty root, hfDir would be relative to the working directory and could match an
    // unrelated folder.
    if (!root.empty() && !id.empty()) {
      candidates.push_back((hfDir / flatID).string());
      candidates.push_back((hfDir / id).string());
    }
  }
  if ((!in.Model.ModelScopeID.empty() || !id.empty()) && !root.empty() && !id.empty()) {
    candidates.push_back((msDir / flatID).string());
    candidates.push_back((msDir / id).string());
  }
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    fs::path file;
    // A candidate may be a model folder or the config file itself. A repository name that exists
    // nowhere on disk fails both tests and is skipped.
    if (core::isDirectory(c)) {
      file = fs::path(c) / "config.json";
    } else if (core::toLower(fs::path(c).filename().string()).ends_with("config.json")) {
      file = c;
    } else {
      continue;
    }
    if (core::isFile(file)) return file.string();
  }
  return "";
}

std::vector<long long> inspectModelConfigParallelDimensions(const Input& in, const ArgsEnv& env) {
  const std::string path = findModelConfigPath(in, env);
  if (path.empty()) return {};
  auto text = core::readFileLimited(path, 64 << 20);
  // Size (64 MiB) and nesting depth are bounded before the parser sees the text. Failing either
  // bound gives the same empty list as a missing file.
  if (!text || !core::jsonDepthWithin(*text)) return {};
  try {
    auto cfg = nlohmann::json::parse(*text);
    if (!cfg.is_object()) return {};
    return parallelDimensions(cfg, in.Quantization);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Counts down from the GPU count to the first size that fits, with 1 as the floor. With 32 heads
// and a vocabulary of 32000, 6 GPUs go past 6 and 5, which do not divide 32, and stop at 4.
int calculateEffectiveTP(int n, const Input& in, const ArgsEnv& env) {
  if (n < 2) return 1;
  // Small models are capped before the search: below 1 at two GPUs, below 3 at four. A ParamsB of
  // 0 or less applies no cap.
  if (in.Model.ParamsB > 0) {
    if (in.Model.ParamsB < 1) {
      n = std::min(n, 2);
    } else if (in.Model.ParamsB < 3) {
      n = std::min(n, 4);
    }
  }
  const std::vector<long long> dims = inspectModelConfigParallelDimensions(in, env);
  while (n > 1) {
    // With no known sizes, a power of two is the fallback. Known sizes may allow others: 12 heads
    // and a vocabulary of 30522 accept 6, where the fallback would give 4.
    if (dims.empty()) {
      if (isPowerOfTwo(n)) break;
    } else {
      bool divides = true;
      for (long long d : dims) {
        if (d > 0 && d % n != 0) divides = false;
      }
      if (divides) break;
    }
    --n;
  }
  return std::max(n, 1);
}

hardware::Host contextCalculationHost(const Input& in, const ArgsEnv& env) {
  hardware::Host h = in.Host;
  int visible = h.GPUCount;
  if (env.visibleGPUCount) {
    if (auto v = env.visibleGPUCount(h.GPUCount)) visible = *v;
  }
  // Memory is cleared along with the count so that a later calculation does not budget for GPUs
  // the engine cannot see.
  if (visible == 0) {
    h.GPUCount = 0;
    h.TotalVRAMGB = 0;
    return h;
  }
  const int t = calculateEffectiveTP(visible, in, env);
  if (t > 0 && t < h.GPUCount) {
    // Must be worked out before GPUCount is overwritten. Since t is at least 1 and below GPUCount,
    // the division is never by zero. Six GPUs with 144 GB in total give 24 each, so a size of 4
    // leaves 96 GB.
    const double perGPU = h.VRAMGBPerGPU != 0 ? h.VRAMGBPerGPU : h.TotalVRAMGB / h.GPUCount;
    h.GPUCount = t;
    h.TotalVRAMGB = perGPU * t;
  }
  return h;
}

std::vector<std::string> BuildVLLMServeArgsForInput(std::string_view listen, const Input& in,
                                                    const ArgsEnv& env) {
  std::string location = in.LocalModelPath;
  if (location.empty()) {
    // Unlike modelLocation, the cache folder counts here only when the input asks for a pull;
    // otherwise the repository name is passed on.
    location = in.PullModel && !in.ModelCacheDir.empty() ? in.ModelCacheDir : in.Model.HFRepo;
  }
  const std::string request = requestModelName(in);
  const ListenAddress addr = splitListenAddress(listen);

  std::vector<std::string> args = {"serve", location, "--trust-remote-code"};
  // vLLM serves a model under its model argument by default, so an alias is needed only when
  // clients will ask for another name.
  if (request != location) args.insert(args.end(), {"--served-model-name", request});
  args.insert(args.end(), {"--host", addr.host, "--port", addr.port});

  const VisibleGPUs gpus = visibleGPUsForArgs(env);
  if (gpus.addGPUArgs) {
    // Only the files at the location decide; the registry's size does not.
    Input located;
    // With no ID or repository set, the config search has this location as its one candidate.
    located.LocalModelPath = location;
    located.RequestModel = request;
    // After a failed scan the count is 0, which gives size 1: a memory share of 0.9 and no
    // tensor-parallel flag.
    const int t = calculateEffectiveTP(gpus.count, located, env);
    args.insert(args.end(), {std::string(kGPUMemoryFlag), gpuMemoryFraction(t)});
    if (t > 1) args.insert(args.end(), {"--tensor-parallel-size", std::to_string(t)});
  }
  return args;
}

std::vector<std::string> buildVLLMServeArgsWithCustom(std::string_view listen,
                                                      const std::vector<std::string>& extra,
                                                      const Input& in, const ArgsEnv& env) {
  const std::string location = modelLocation(in);
  const bool gguf = isGGUFQuant(in.Quantization);
  std::string modelArg = location;
  if (gguf) {
    // The location may be a folder holding several quantizations, so the matching file is looked
    // up; if none is found, the location itself is passed.
    if (std::string file = findGGUFFile(location, in.Quantization); !file.empty()) {
      modelArg = file;
    }
  }
  const std::string request = requestModelName(in);
  const ListenAddress addr = splitListenAddress(listen);

  std::vector<std::string> args = {"serve", modelArg};
  if (request != modelArg) args.insert(args.end(), {"--served-model-name", request});
  args.insert(args.end(), {"--host", addr.host, "--port", addr.port});

  if (gguf) {
    // A GGUF file carries no Hugging Face tokenizer; use the one beside it or
    // the original repository's.
    fs::path dir = location;
    // For a file, look in its folder. A bare file name has an empty parent, which the loop skips,
    // leaving the repository as tokenizer.
    if (!core::isDirectory(location)) dir = dir.parent_path();
    std::string tokenizer = in.Model.HFRepo;
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
      if (!dir.empty() && core::isFile(dir / name)) {
        tokenizer = dir.string();
        break;
      }
    }
    args.insert(args.end(), {"--tokenizer", tokenizer});
    bool dtypeGiven = false;
    // The prefix test accepts both "--dtype x" and "--dtype=x".
    for (const auto& e : extra) dtypeGiven = dtypeGiven || e.starts_with("--dtype");
    if (!dtypeGiven) args.insert(args.end(), {"--dtype", "float16"});
  }
  if (!hasFlag(extra, "--trust-remote-code")) args.push_back("--trust-remote-code");

  const VisibleGPUs gpus = visibleGPUsForArgs(env);
  int t = 0;
  // A size given by the user replaces the calculated one and also selects the memory figures:
  // "--tensor-parallel-size 4" brings a default share of 0.82 and a cap of 0.85.
  if (auto v = separateIntValue(extra, "--tensor-parallel-size")) {
    t = *v;
  } else if (auto v2 = separateIntValue(extra, "-tp")) {
    t = *v2;
  } else {
    t = calculateEffectiveTP(gpus.count, in, env);
  }

  if (gpus.addGPUArgs) {
    // The user's own flag, in either spelling, arrives with the extras below; adding ours too
    // would give it twice.
    if (t >= 2 && !hasFlag(extra, "--tensor-parallel-size") && !hasFlag(extra, "-tp")) {
      args.insert(args.end(), {"--tensor-parallel-size", std::to_string(t)});
    }
    if (!hasFlag(extra, kGPUMemoryFlag)) {
      args.insert(args.end(), {std::string(kGPUMemoryFlag), gpuMemoryFraction(t)});
    }
    auto capped = adjustGPUArgs(extra, t);
    args.insert(args.end(), capped.begin(), capped.end());
  } else {
    auto kept = withoutGPUMemoryFlag(extra);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::vector<std::string> buildSGLangServeArgsWithCustom(std::string_view listen,
                                                        const std::vector<std::string>& extra,
                                                        const Input& in, const ArgsEnv& env) {
  std::string path = modelLocation(in);
  if (isGGUFQuant(in.Quantization)) {
    // An empty result means no file was resolved, and the original location is kept.
    if (std::string file = resolveGGUFModelPath(path, in.Quantization); !file.empty()) path = file;
  }
  const ListenAddress addr = splitListenAddress(listen);
  std::vector<std::string> args = {"launch_server", "--model-path", path,     "--host",
                                   addr.host,       "--port",       addr.port};
  if (!hasFlag(extra, "--trust-remote-code")) args.push_back("--trust-remote-code");
  // AWQ models get float16 unless the extras already choose a dtype.
  if (core::contains(core::toLower(in.Quantization), "awq") && !hasFlag(extra, "--dtype")) {
    args.insert(args.end(), {"--dtype", "float16"});
  }

  const VisibleGPUs gpus = visibleGPUsForArgs(env);
  const int t = calculateEffectiveTP(gpus.count, in, env);
  if (gpus.addGPUArgs) {
    // Either spelling in the extras suppresses the default, which is written as "--tp".
    if (t >= 2 && !hasFlag(extra, "--tp") && !hasFlag(extra, "--tensor-parallel-size")) {
      args.insert(args.end(), {"--tp", std::to_string(t)});
    }
    if (!hasFlag(extra, kMemFractionFlag)) {
      args.insert(args.end(), {std::string(kMemFractionFlag), gpuMemoryFraction(t)});
    }
    auto capped = adjustGPUArgs(extra, t);
    args.insert(args.end(), capped.begin(), capped.end());
  } else {
    auto kept = withoutGPUMemoryFlag(extra);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::string llamaCppModelFile(const Input& in) {
  const std::string location = !in.LocalModelPath.empty()  ? in.LocalModelPath
                               : !in.ModelCacheDir.empty() ? in.ModelCacheDir
                                                           : in.Model.HFRepo;
  if (std::string file = resolveGGUFModelPath(location, in.Quantization); !file.empty()) {
    return file;
  }
  return location;
}

std::vector<std::string> buildLlamaCppServeArgs(std::string_view listen,
                                                const std::vector<std::string>& extra,
                                                const Input& in) {
  const ListenAddress addr = splitListenAddress(listen);
  // --metrics: without it the server answers 501 on /metrics, and the run
  // could not be held against the server's own token counters.
  std::vector<std::string> args = {"--model",  llamaCppModelFile(in),
                                   "--alias",  requestModelName(in),
                                   "--host",   addr.host,
                                   "--port",   addr.port,
                                   "--metrics"};
  // Extras are copied unchanged: this builder takes no ArgsEnv, so it neither counts GPUs nor caps
  // a memory share.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

FlashAttnForm flashAttnFormFromHelp(std::string_view help) {
  constexpr std::string_view kFlag = "--flash-attn";
  for (const auto& line : core::split(help, "\n")) {
    const size_t at = line.find(kFlag);
    // The first line containing the flag decides; later mentions are not looked at.
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(at + kFlag.size());
    // A value placeholder follows the flag after one space ("--flash-attn
    // [on|off|auto]"); a switch is followed by the column of its description.
    const bool valueFollows = rest.starts_with('=') ||
                              (rest.size() >= 2 && rest[0] == ' ' && rest[1] != ' ') ||
                              core::contains(line, "on|off");
    // "--flash-attn [on|off|auto]" gives Value. "--flash-attn" followed by several spaces and a
    // description, or ending the line, gives Switch.
    return valueFollows ? FlashAttnForm::Value : FlashAttnForm::Switch;
  }
  return FlashAttnForm::Value;
}

std::vector<std::string> llamaCppArgsForBuild(std::vector<std::string> args, FlashAttnForm form) {
  if (form == FlashAttnForm::Value) return args;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--flash-attn" && args[i] != "-fa") {
      // Moving is fine because the loop never returns to an entry, and the look-ahead below reads
      // entries not yet moved.
      out.push_back(std::move(args[i]));
      continue;
    }
    std::string value = "on";
    // A following entry that starts with "-" is the next option, so the flag stands alone and
    // means on. Otherwise the value is consumed here: "--flash-attn off -c 4096" leaves "-c 4096".
    if (i + 1 < args.size() && !args[i + 1].starts_with('-')) value = core::toLower(args[++i]);
    if (value == "on" || value == "true" || value == "1") out.push_back("-fa");
  }
  return out;
}

std::vector<std::string> withListenAddress(std::vector<std::string> args, std::string_view listen) {
  const ListenAddress addr = splitListenAddress(listen);
  // Replaces values in place and adds nothing: a list without these flags comes back unchanged, as
  // does a flag with no entry after it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") args[i + 1] = addr.host;
    if (args[i] == "--port") args[i + 1] = addr.port;
  }
  return args;
}

std::vector<std::string> buildOllamaRunArgs(const Input& in) {
  return {"run", mapToOllamaModel(in.Model.ID)};
}

}  // namespace korvanta::bench
