// Nothing that identifies the machine or its user leaves it in a report,
// whatever texts the result carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/strings.h"
#include "fixtures.h"
#include "report/report.h"
#include "report/validate.h"

namespace korvanta::report {
namespace {

using namespace testing;

// Random results whose texts carry the machine's identity in every position
// a tool's output could put it, and local paths in the model's names.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  struct Identity {
    std::string home, user, host, modelPath;
    std::vector<std::string> interfaces;
  };

  Identity identity() {
    Identity id;
    id.user = word(6);
    switch (below(3)) {
      case 0:
        id.home = "/home/" + id.user;
        break;
      case 1:
        id.home = "/Users/" + id.user;
        break;
      default:
        id.home = "C:\\Users\\" + id.user;
        break;
    }
    const char sep = id.home[0] == 'C' ? '\\' : '/';
    id.host = word(5) + "-" + word(4) + (below(2) ? ".corp.example" : "");
    id.modelPath = id.home + sep +
                   (below(2) ? ".korvanta" + std::string(1, sep) + "models" : "llm") + sep +
                   word(7);
    for (int i = 0, n = 1 + below(3); i < n; ++i) {
      static const char* prefixes[] = {"enp", "eth", "wlp", "ib", "bond"};
      id.interfaces.push_back(prefixes[below(5)] + word(3) + std::to_string(below(10)));
    }
    return id;
  }

  result::BenchmarkResult result(const Identity& id) {
    auto r = completeLocalResult();
    auto secret = [&]() -> std::string {
      switch (below(6)) {
        case 0:
          return id.home;
        case 1:
          return id.user;
        case 2:
          return id.host;
        case 3:
          return id.interfaces[below(id.interfaces.size())];
        case 4:
          return id.modelPath;
        default:
          return id.modelPath + "/config.json";
      }
    };
    // A benign text, sometimes joined to a secret the way tool output is.
    auto text = [&](std::string benign) -> std::string {
      static const char* joins[] = {" ", "-", "/", "@", ": ", "=", ", ", " (", "."};
      switch (below(5)) {
        case 0:
          return secret();
        case 1:
          return benign + joins[below(9)] + secret();
        case 2:
          return secret() + joins[below(9)] + benign;
        default:
          return benign;
      }
    };
    // A model's name is published as it is, but a local folder in it is not.
    auto name = [&](std::string benign) -> std::string {
      static const char* joins[] = {" ", "-", "/", "@", ": ", "=", ", ", " (", "."};
      const std::string path = below(2) ? id.modelPath + "/config.json" : id.modelPath;
      switch (below(4)) {
        case 0:
          return benign + joins[below(9)] + path;
        case 1:
          return path + joins[below(9)] + benign;
        default:
          return benign;
      }
    };
    static const char* sources[] = {"huggingface", "local", "modelscope", "hf", "", "Local"};
    r.Engine.ModelSource = sources[below(6)];
    r.Model.ID = below(2) ? id.modelPath + (below(2) ? "/" : "") : name("qwen3-30b-a3b");
    r.Model.HFRepo = below(3) == 0 ? id.modelPath : name("Qwen/Qwen3-30B-A3B");
    r.Model.Publisher = "Qwen";
    r.Model.Architecture = "qwen3_moe";
    r.Model.Quantization = "fp8";
    r.Model.Revision = below(2) ? r.Model.Revision : "main";
    r.Model.ContentManifestPath = id.modelPath + "/.manifest";
    r.Engine.Name = "vllm";
    r.Engine.Version = text("0.8.5");
    r.Engine.StartCommand = {id.home + "/.venv/bin/vllm",
                             "serve",
                             id.modelPath,
                             "--host",
                             id.host,
                             "--dtype",
                             text("bfloat16"),
                             "--kv-cache-dtype",
                             text("fp8")};
    r.Engine.ModelPullCommand = {"modelscope",
                                 "download",
                                 "--model",
                                 name("Qwen/Qwen3-30B-A3B"),
                                 below(2) ? "--local-dir" : "--local_dir",
                                 id.modelPath};
    r.Engine.DType = "bf16";
    r.Host.CPUModel = text("AMD EPYC 9654");
    r.Host.GPUs[0].Model = text("NVIDIA H100");
    r.Host.GPUs[1].DriverVersion = text("550.54.15");
    r.Host.Kernel = text("6.1.0-18-amd64");
    r.Host.OS = text("linux");
    r.Host.CUDAVersion = text("12.4");
    r.Host.MemoryType = text("DDR5");
    if (below(4) == 0) r.Host.Network.clear();
    for (size_t i = 0; i < r.Host.Network.size(); ++i) {
      auto& n = r.Host.Network[i];
      n.InterfaceName = id.interfaces[i % id.interfaces.size()];
      n.Model = text("ConnectX-6");
      n.Driver = text("mlx5_core");
      n.State = text("up");
    }
    // The program's own tags are written by the program, never by the machine.
    for (auto& t : r.BenchmarkResults) {
      t.Error = text("engine exited");
      t.StartCommand.push_back(id.modelPath);
    }
    r.Reason = text("price unavailable");
    return r;
  }

  BuildOptions options(const Identity& id) {
    auto o = fixedOptions();
    o.System.HomeDir = [h = id.home] { return h; };
    o.System.UserName = [u = id.user] { return u; };
    o.System.HostName = [h = id.host] { return h; };
    std::vector<SystemInterface> ifs = {{"lo", true, true, 65536}};
    for (const auto& n : id.interfaces) ifs.push_back({n, below(2) == 0, false, 1500});
    o.System.Interfaces = [ifs] { return ifs; };
    o.System.Kernel = [k = "6.1.0 " + id.host] { return k; };
    return o;
  }

 private:
  int below(size_t n) {
    return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_));
  }
  // Letters outside the hex digits, so that no digest can contain them.
  std::string word(int n) {
    static const std::string letters = "ghijklmnopqrstuvwxyz";
    std::string w;
    for (int i = 0; i < n; ++i) w += letters[below(letters.size())];
    return w;
  }
  std::mt19937 rng_;
};

void collectStrings(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_structured()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (j.is_object()) out.push_back(it.key());
      collectStrings(*it, out);
    }
  }
}

TEST(ReportPrivacy, NoLocalPathHomeUserHostOrInterfaceNameInAnyReport) {
  Generator gen(20260115);
  for (int i = 0; i < 300; ++i) {
    auto id = gen.identity();
    auto r = gen.result(id);
    const std::string doc = toJSON(BuildReport(r, "v0.1.1", "PUBLIC", {}, gen.options(id)));
    std::vector<std::string> texts = {doc};
    collectStrings(nlohmann::json::parse(doc), texts);
    for (auto& t : texts) t = core::toLower(t);

    std::vector<std::string> secrets = {id.modelPath, id.home, id.user, id.host,
                                        id.host.substr(0, id.host.find('.'))};
    secrets.insert(secrets.end(), id.interfaces.begin(), id.interfaces.end());
    for (const auto& secret : secrets) {
      for (const auto& t : texts) {
        if (t.find(core::toLower(secret)) != std::string::npos) {
          ADD_FAILURE() << "report " << i << " leaks " << secret << " in: " << t.substr(0, 400);
          return;
        }
      }
    }
  }
}

TEST(ReportPrivacy, NamesInsideLongerWordsAreLeftAlone) {
  // A user or host name that is only part of a word ("wen" in "qwen", "ha" in
  // "chat") leaves the document exactly as it would be without it.
  auto o = fixedOptions();
  o.System.UserName = [] { return "wen"; };
  o.System.HostName = [] { return "ha.example"; };
  o.System.HomeDir = [] { return "/home/wen"; };
  const auto r = completeLocalResult();
  EXPECT_EQ(toJSON(BuildReport(r, "v0.1.1", "", {}, o)),
            toJSON(BuildReport(r, "v0.1.1", "", {}, fixedOptions())));
}

// A machine whose names are words the report publishes anyway (the program's
// name, the model's publisher, a word of the program's tags, a word of the
// model's own name) is identified by none of them: the report is the one any
// machine would send, and still passes the upload's checks.
TEST(ReportPrivacy, NamesThatThePublishedWordsShareAreNoIdentity) {
  for (std::string name : {"korvanta", "qwen", "model", "tiny", "Qwen"}) {
    SCOPED_TRACE(name);
    auto o = fixedOptions();
    o.System.UserName = [name] { return name; };
    o.System.HostName = [name] { return name + ".lab.example"; };
    o.System.HomeDir = [name] { return "/home/" + name; };

    auto hub = completeLocalResult();
    hub.Reason = "price unavailable for Qwen/Qwen3-30B-A3B (model cache skipped by korvanta)";
    const auto rep = BuildReport(hub, "v0.1.1", "", {}, o);
    EXPECT_EQ(toJSON(rep), toJSON(BuildReport(hub, "v0.1.1", "", {}, fixedOptions())));
    EXPECT_EQ(rep.Reproducibility.CorpusVersion, "korvanta-natural-v1");
    EXPECT_EQ(rep.Model.HuggingFaceRepo, "Qwen/Qwen3-30B-A3B");
    EXPECT_TRUE(ValidateReportPayload(toJSON(rep)));

    // A local model in the user's home: the folder goes, its name stays.
    auto local = completeLocalResult();
    local.Engine.ModelSource = "local";
    local.Model.ID = "/home/" + name + "/models/tiny-llama";
    local.Reason = "loaded tiny-llama from /home/" + name + "/models on " + name;
    const auto localRep = BuildReport(local, "v0.1.1", "", {}, o);
    EXPECT_EQ(localRep.Model.Name, "tiny-llama");
    EXPECT_EQ(localRep.Model.SourceRef, "tiny-llama");
    EXPECT_EQ(localRep.RawMetadata["reason"], "loaded tiny-llama from [local-path] on " + name);
  }
}

TEST(ReportPrivacy, WhatIsReplacedAndWithWhat) {
  auto r = completeLocalResult();
  r.Engine.Version = "0.8.5 built by alice@gpu-box-7 in /home/alice/src/vllm";
  r.Reason = "price unavailable (cache at C:\\Users\\alice\\db, link ibp65s0 down)";
  auto rep = BuildReport(r, "v0.1.1", "", {}, fixedOptions());
  EXPECT_EQ(rep.Engine.Version, "0.8.5 built by [redacted]@[redacted] in [local-path]");
  EXPECT_EQ(rep.RawMetadata["reason"],
            "price unavailable (cache at [local-path], link [redacted] down)");
  // Judged on what was measured, not on the scrubbed texts.
  EXPECT_EQ(rep.RawMetadata["measurementEligibility"], "RANKED_ELIGIBLE");

  // Names shorter than four characters identify nobody; tags and the model's
  // names are never touched, only a path in them.
  auto o = fixedOptions();
  o.System.UserName = [] { return "bob"; };
  o.System.HostName = [] { return "natural"; };
  r.Reason = "bob ran it on natural";
  r.Engine.ModelSource = "local";
  r.Model.ID = "./bob/natural";
  rep = BuildReport(r, "v0.1.1", "", {}, o);
  EXPECT_EQ(rep.RawMetadata["reason"], "bob ran it on natural");
  EXPECT_EQ(rep.Model.Name, "natural");
  EXPECT_EQ(rep.Reproducibility.CorpusVersion, "korvanta-natural-v1");
}

}  // namespace
}  // namespace korvanta::report
