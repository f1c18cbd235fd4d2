#include "cli/doctor_cmd.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "core/ansi.h"
#include "core/flags.h"
#include "core/strings.h"
#include "doctor/inventory.h"
#include "doctor/repair/repair.h"
#include "domain/engine.h"
#include "domain/model_source.h"

namespace korvanta::cli {

namespace {

using core::ansi::kBold;
using core::ansi::kBoldCyan;
using core::ansi::kBoldGreen;
using core::ansi::kBoldRed;
using core::ansi::kBoldYellow;
using core::ansi::kGreen;
using core::ansi::kRed;
using core::ansi::kReset;
using core::ansi::kYellow;

constexpr const char* kRule = "======================================";

void printHeading(std::ostream& w, const doctor::Heading& h) {
  w << "\n" << kBold << h.emoji << " " << h.title << ":" << kReset << "\n";
}

// Three blanks, the coloured marker, the text; an action has no colour.
void printFinding(std::ostream& w, const doctor::Finding& f) {
  const char* colour = kGreen;
  std::string_view marker = "[✓]";
  switch (f.mark) {
    case doctor::Mark::Pass:
      break;
    case doctor::Mark::Fail:
      colour = kRed;
      marker = "[✗]";
      break;
    case doctor::Mark::Warning:
      colour = kYellow;
      marker = "[!]";
      break;
    case doctor::Mark::Optional:
      colour = kYellow;
      marker = "[-]";
      break;
    case doctor::Mark::Action:
      w << "   [→] " << f.text << "\n";
      return;
  }
  w << "   " << colour << marker << kReset << " " << f.text << "\n";
}

void printNote(std::ostream& w, const doctor::Note& n) {
  w << "       ";
  switch (n.style) {
    case doctor::Note::Style::Plain:
      w << n.text;
      break;
    case doctor::Note::Style::Bold:
      w << kBold << n.text << kReset;
      break;
    case doctor::Note::Style::Tip:
      w << kBoldCyan << n.text << kReset;
      break;
  }
  w << "\n";
}

void printSummary(std::ostream& w, const doctor::DiagnoseRequest& request,
                  const doctor::Verdict& v) {
  w << "\n" << kRule << "\n";
  if (v.ready && !v.warnings) {
    w << kBoldGreen << "👉 Status: Ready to Benchmark!" << kReset << "\n";
    w << fmt::format(
        "   Configured to use {}. Local dependencies and hubs are fully operational.\n",
        v.source == domain::ModelSource::ModelScope ? "ModelScope" : "HuggingFace");
  } else if (v.ready) {
    w << kBoldYellow << "⚠️ Status: Ready with Warnings!" << kReset << "\n";
    if (v.workingSource) {
      const std::string other(domain::modelSourceName(*v.workingSource));
      w << fmt::format(
          "   Local dependencies are functional, but the selected model source {} is not "
          "operational.\n",
          core::quote(request.modelSource));
      w << fmt::format("   However, the other model source {} is fully operational.\n",
                       core::quote(other));
      w << "   You can run the benchmark by specifying the working model source:\n";
      w << fmt::format("     korvanta bench --model-source={}\n", other);
    } else {
      w << "   Local dependencies are functional with warning conditions.\n";
    }
  } else {
    w << kBoldRed << "🚨 Status: Environment check failed!" << kReset << "\n";
    w << "   Please review the failures above and resolve them before running a benchmark.\n";
    w << "   Tips to prepare your environment:\n";
    for (const auto& tip : v.tips) w << "   " << tip << "\n";
  }
  if (v.suggestModelScope) {
    w << "\n   " << kBoldYellow
      << "💡 Tip: HuggingFace Hub connection failed, but ModelScope Hub is connected." << kReset
      << "\n";
    w << "      It seems you are in China Mainland. We recommend using ModelScope as the model "
         "source:\n";
    w << "      korvanta bench --model-source=modelscope\n";
  }
}

}  // namespace

bool diagnose(const core::Context& ctx, std::ostream& w, const doctor::DiagnoseRequest& request) {
  w << "\n" << kBoldCyan << "🔍 Korvanta Environment Diagnostic Check" << kReset << "\n";
  w << kRule << "\n";
  const doctor::ReportSink sink{.heading = [&w](const doctor::Heading& h) { printHeading(w, h); },
                                .finding = [&w](const doctor::Finding& f) { printFinding(w, f); },
                                .note = [&w](const doctor::Note& n) { printNote(w, n); },
                                .childOutput = &w};
  const doctor::Verdict v = doctor::diagnose(ctx, request, sink);
  if (v.cancelled) return false;
  printSummary(w, request, v);
  w << "\n";
  return v.ready;
}

DoctorRepairs machineRepairs(const Runner& r, const core::Context& ctx) {
  std::function<bool()> terminal = r.IsTerminal;
  if (!terminal) terminal = [] { return isTerminal(); };
  auto env = std::make_shared<doctor::RepairEnv>(
      doctor::defaultRepairEnv(r.Settings, r.In ? r.In : &std::cin, std::move(terminal)));
  env->ctx = ctx;
  DoctorRepairs repairs;
  repairs.fixDependencies = [env](std::ostream& w, std::string_view source, std::string_view engine,
                                  bool cpuOnly, const hardware::Host& host) {
    return doctor::fixDependencies(*env, w, source, engine, cpuOnly, host);
  };
  repairs.fixEngineDependency = [env](std::ostream& w, std::string_view engine,
                                      const hardware::Host& host) {
    return doctor::fixEngineDependency(*env, w, engine, host);
  };
  return repairs;
}

DoctorRepairs repairsFor(const Runner& r, const core::Context& ctx) {
  return r.Repairs ? r.Repairs(ctx) : machineRepairs(r, ctx);
}

bool autoFixDependencies(std::ostream& out, const DoctorRepairs& repairs,
                         std::string_view modelSource, std::string_view engineType,
                         bool cpuOnlyAllowed, const hardware::Host& host) {
  out << "\n" << kBoldCyan << "🔧 Starting dependency auto-fix..." << kReset << "\n";
  core::Status fixed =
      repairs.fixDependencies
          ? repairs.fixDependencies(out, modelSource, engineType, cpuOnlyAllowed, host)
          : core::fail(core::Error("automatic repair is not available yet"));
  if (!fixed) {
    out << fmt::format("\n{}🚨 Auto-fix failed: {}{}\n", kBoldRed, fixed.error().message(), kReset);
    return false;
  }
  core::Status engineFixed =
      repairs.fixEngineDependency
          ? repairs.fixEngineDependency(out, engineType, host)
          : core::fail(core::Error("automatic engine setup is not available yet"));
  if (!engineFixed) {
    out << fmt::format("\n{}🚨 Engine setup warning: {}{}\n", kBoldYellow,
                       engineFixed.error().message(), kReset);
  } else {
    out << "\n" << kBoldGreen << "🎉 Auto-fix complete! Re-running diagnostics..." << kReset << "\n";
  }
  return true;
}

int runDoctor(const Runner& r, const core::Context& ctx, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err, const DoctorRepairs& repairs) {
  core::FlagSet fs("doctor");
  fs.setOutput(err);
  auto* server = fs.String("korvanta-server", r.Settings.resultsServiceURL, "Korvanta server URL");
  auto* autoFix =
      fs.Bool("auto-fix-deps", false, "try to automatically install missing dependencies");
  auto* allowCPU = fs.Bool("allow-cpu-only", false,
                           "allow creating and installing a CPU-only vLLM/SGLang environment");
  auto* source = fs.String("model-source",
                           std::string(domain::modelSourceName(domain::ModelSource::ModelScope)),
                           "model source: huggingface or modelscope");
  auto* engine =
      fs.String("engine-type", "vllm", "reasoning engine type: vllm, llama.cpp, ollama, sglang");
  if (!fs.parse(args)) return 2;

  const hardware::Host host = doctor::hostOrFallback(r.ScanHost);

  bool cpuOnly = *allowCPU;
  const bool terminal = r.IsTerminal ? r.IsTerminal() : isTerminal();
  const auto engineKind = domain::parseEngineKind(*engine);
  const bool pythonEngine = engineKind && domain::isPythonEngine(*engineKind);
  if (*autoFix && pythonEngine && host.GPUCount == 0 && !*allowCPU && terminal) {
    out << "\nNo usable GPU runtime was detected. Continue with a CPU-only engine environment? "
           "[y/N]: ";
    out.flush();
    std::istream& in = r.In ? *r.In : std::cin;
    std::string answer;
    std::getline(in, answer);
    answer = core::trim(answer);
    cpuOnly = core::equalFold(answer, "y") || core::equalFold(answer, "yes");
  }

  const doctor::DiagnoseRequest check{.downloadsExpected = true,
                                      .modelSource = *source,
                                      .resultsServiceURL = *server,
                                      .host = host,
                                      .engineType = *engine,
                                      .cpuOnlyAllowed = cpuOnly,
                                      .settings = r.Settings};
  bool ready = diagnose(ctx, out, check);
  if (!*autoFix) {
    if (!ready) {
      out << fmt::format(
          "\n{}💡 Tip: Use 'korvanta doctor --auto-fix-deps --engine-type={}' to automatically "
          "install missing packages.{}\n\n",
          kBoldYellow, *engine, kReset);
    }
    return 0;
  }

  if (!autoFixDependencies(out, repairs, *source, *engine, cpuOnly, host)) return 1;
  diagnose(ctx, out, check);
  return 0;
}

int doctorCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
                  std::ostream& err) {
  return runDoctor(r, ctx, args, out, err, repairsFor(r, ctx));
}

}  // namespace korvanta::cli
