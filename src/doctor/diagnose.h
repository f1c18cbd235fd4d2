// The environment check shared by the doctor and the bench command: whether
// this machine can run a benchmark with the selected engine and model source.
// It reports findings (a mark, a text, indented notes) to a sink as it makes
// them, under section headings, and returns the verdict as data; the command
// layer prints them (cli/doctor_cmd.cpp). The check is not read-only: it
// creates a missing managed virtual environment and applies the engines' small
// compatibility repairs on the way, announcing each as an action.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "doctor/probes.h"
#include "domain/model_source.h"
#include "hardware/host.h"
#include "settings/settings.h"

namespace korvanta::doctor {

// What the environment check is asked to judge. Every member has an initializer
// so that callers name only what they set.
struct DiagnoseRequest {
  // A server the user already runs: the engine section is skipped and a missing
  // Python is no failure.
  std::string endpoint{};
  // Whether the run will download a model (the doctor always expects it).
  bool downloadsExpected = true;
  // "huggingface", "hf", "modelscope" or another word; any case
  // (domain/model_source.h).
  std::string modelSource{};
  // Probed when non-empty.
  std::string resultsServiceURL{};
  hardware::Host host{};
  // Any spelling of an engine (domain/engine.h); an unknown name is looked up
  // as an executable of that name.
  std::string engineType{};
  // Whether a CPU-only vLLM/SGLang environment may be created.
  bool cpuOnlyAllowed = false;
  // The hubs probed and the GPUs CUDA_VISIBLE_DEVICES leaves to the engines.
  settings::Settings settings{};
  // The reads shared with the dashboard.
  Probes probes = machineProbes();
};

enum class Mark {
  Pass,      // [✓]
  Fail,      // [✗]
  Warning,   // [!]
  Optional,  // [-] an optional item is missing
  Action,    // [→] the check is changing something
};

// An indented line that belongs to the finding before it.
struct Note {
  enum class Style { Plain, Bold, Tip };
  Style style = Style::Plain;
  std::string text;
};

struct Finding {
  Mark mark = Mark::Pass;
  std::string text;
};

struct Heading {
  std::string emoji;
  std::string title;
};

// Where the report goes, in order, while the check makes it; a slow probe is
// then seen waiting. Absent members drop what they would receive.
struct ReportSink {
  std::function<void(const Heading&)> heading;
  std::function<void(const Finding&)> finding;
  std::function<void(const Note&)> note;
  // The output of the children the check runs on the user's behalf (the
  // creation of the managed environment), shown as it comes.
  std::ostream* childOutput = nullptr;
};

struct Verdict {
  // Whether a benchmark can run, possibly with warnings.
  bool ready = true;
  bool warnings = false;
  // The check was cut short by its context: its probes failed for that reason,
  // not for the environment's, so there is no verdict to give.
  bool cancelled = false;
  // The selected model source, as understood; nullopt for an unknown word.
  std::optional<domain::ModelSource> source;
  // The selected source does not work, but this other one does.
  std::optional<domain::ModelSource> workingSource;
  // How to get what the check found missing, one line each, for a failed
  // check; continuation lines start with two blanks.
  std::vector<std::string> tips;
  // The Hugging Face hub is out of reach, the ModelScope hub answers and Hugging
  // Face was selected: the user is probably in mainland China.
  bool suggestModelScope = false;
};

// Every section runs whatever the earlier ones found; each failure only turns
// the verdict.
Verdict diagnose(const core::Context& ctx, const DiagnoseRequest& request, const ReportSink& sink);

// The "Fix: ..." line for a GPU whose driver or runtime is unusable.
std::string gpuRuntimeGuidance(const hardware::Host& host);

}  // namespace korvanta::doctor
