// The `vorn` dispatcher, its help and usage texts, the model list and the
// subcommands that wrap one manager operation.
#include "cli/vorn/vorn_cmd.h"

#include <gtest/gtest.h>

#include "vorn_worker.h"

namespace korvanta::cli {
namespace {

using nlohmann::json;
using vornex::testing::networkModel;
using Worker = testing::VornWorker;

// Takes the text from printVornexHelp itself, so the dispatcher cases compare against whatever the
// program prints now. The wording is pinned separately, in HelpNamesEveryPublicCommandAndItsFlags.
std::string help() {
  std::ostringstream out;
  printVornexHelp(out);
  return out.str();
}

// Help that was asked for succeeds on standard output. An empty command line or an unknown word is
// a usage error: the same text goes to standard error with code 2. The unknown word is echoed
// quoted and escaped, so the tab in the last case comes back as a backslash and a t.
TEST(VornDispatch, HelpAndUnknownActions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", help()},
      {{"help"}, 0, help(), ""},
      {{"-h"}, 0, help(), ""},
      {{"--help"}, 0, help(), ""},
      {{"instal"}, 2, "", "unknown vorn action \"instal\"\n" + help()},
      {{"wait\tmodel"}, 2, "", "unknown vorn action \"wait\\tmodel\"\n" + help()},
  };
  Worker w;
  for (const auto& tc : cases) {
    SCOPED_TRACE(core::join(tc.args, " "));
    auto r = w.vorn(tc.args);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
  // One worker serves the whole table, so this single check covers all six cases: neither help nor
  // a mistyped action may run an external command.
  EXPECT_TRUE(w.calls().empty());
}

TEST(VornDispatch, HelpNamesEveryPublicCommandAndItsFlags) {
  const std::string text = help();
  // The first and last lines are anchored to the ends of the text, while the entries in between
  // are searched for anywhere. Reordering commands therefore passes, but text added before the
  // title or after the sudo note fails.
  EXPECT_TRUE(text.starts_with("Vorn worker and model-service management\n")) << text;
  EXPECT_NE(text.find("korvanta vorn <command> [flags]"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("\nLinux service mutations require sudo; status and logs may work "
                     "without sudo when journal permissions allow it.\n"));
  // The command entries include the padding between name and description, so shifting the column
  // breaks them even when the words stay the same.
  for (const char* line :
       {"models [flags]      List models currently supported by Vorn.",
        "install [flags]     Install, configure, and start the connector and optional managed "
        "vLLM service.",
        "configure [flags]   Update an existing worker configuration and service mode.",
        "start [flags]       Select a supported model, start its service, then connect the "
        "worker.",
        "stop                Stop the connector, then the managed model service when present.",
        "restart             Restart the managed model service and connector in dependency "
        "order.",
        "status              Show Vorn executable, configuration path, version, and service "
        "status.",
        "logs [flags]        View Linux systemd logs for the connector and managed model "
        "service.",
        "info [flags]        Display detailed information directly from the Vorn client.",
        "check [flags]       Perform a diagnostic system check directly via the Vorn client.",
        "upgrade [flags]     Upgrade the vorn-client package to the latest version and "
        "optionally restart running services.",
        "uninstall           Stop services and remove Korvanta-managed Vorn files.",
        "--model-source SOURCE",
        "--model-ref REF",
        "--vllm-path PATH",
        "--service NAME",
        "--lines N",
        "--follow",
        "--yes, -y",
        "--no-restart",
        "Examples:"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The hidden subcommands stay out of the help.
  EXPECT_EQ(text.find("wait-model"), std::string::npos);
  // Both words still dispatch, as their usage cases in the next test show; the unit that the
  // wizard writes for the connector calls wait-model.
  EXPECT_EQ(text.find("run-connector"), std::string::npos);
}

TEST(VornDispatch, EverySubcommandShowsItsUsage) {
  // `usage` is the name printed after "Usage of", which is not simply "vorn" plus the word: models
  // and run-connector print "vornex". `flags` holds excerpts to look for, not the complete list,
  // and is empty where just the heading matters. The default of -model-service differs by command:
  // managed for install, existing for configure.
  struct Case {
    std::string word;
    std::string usage;
    std::vector<std::string> flags;
  } cases[] = {
      {"models",
       "vornex models",
       {"  -models-url string\n    \tVornex GraphQL model API URL (default \"@M\")\n"}},
      {"install",
       "vorn install",
       {"  -api-key string\n    \tVorn API key (or VORN_API_KEY / VORNEX_API_KEY)\n",
        "  -model-port int\n    \tlocal model service port (default 8000)\n",
        "  -model-service string\n    \tmodel service mode: managed or existing (default "
        "\"managed\")\n",
        "  -model-source string\n    \tmodel source for managed mode: auto, huggingface, or "
        "modelscope (default \"auto\")\n",
        "  -server-url string\n    \tVorn server URL (default \"http://127.0.0.1:8080\")\n",
        "  -worker-name string\n    \tVorn worker name (defaults to hostname)\n"}},
      {"configure",
       "vorn configure",
       {"  -model-service string\n    \tmodel service mode: managed or existing (default "
        "\"existing\")\n",
        "  -vllm-path string\n    \tvLLM executable for managed mode\n"}},
      {"start",
       "vorn start",
       {"  -model-port int\n    \tlocal model service port (defaults to configured port)\n",
        "  -model-ref string\n    \tmodel repository/path for managed mode\n"}},
      {"logs",
       "vorn logs",
       {"  -follow\n    \tcontinue streaming new log entries\n",
        "  -lines int\n    \tnumber of recent journal lines (default 200)\n",
        "  -service string\n    \tlogs to show: all, connector, or model (default \"all\")\n"}},
      {"upgrade",
       "vorn upgrade",
       {"  -no-restart\n    \tdo not restart the running service after upgrade\n",
        "  -y\tautomatically confirm prompts (short)\n",
        "  -yes\n    \tautomatically confirm prompts\n"}},
      {"wait-model",
       "vorn wait-model",
       {"  -model-name string\n    \texpected served model name\n",
        "  -monitor-model-service\n    \tstop waiting if the managed model service fails\n"}},
      {"run-connector",
       "vornex run-connector",
       {"  -config string\n    \tVornex configuration path\n"}},
      {"stop", "vorn stop", {}},
      {"restart", "vorn restart", {}},
      {"status", "vorn status", {}},
      {"uninstall", "vorn uninstall", {}},
  };
  Worker w;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.word);
    // Help on a subcommand behaves differently from `vorn --help`: it prints to standard error and
    // returns 2, where the dispatcher's own help prints to standard output and returns 0.
    auto r = w.vorn({tc.word, "--help"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Usage of " + tc.usage + ":\n")) << r.err;
    // Taken by value because the table is read through a const reference and the placeholder is
    // replaced in the copy.
    for (std::string flag : tc.flags) {
      // The default address of the models command comes from this worker's settings, and the table
      // is built before the worker exists, so the row carries "@M" until here.
      flag = core::replaceAll(flag, "@M", w.s.m.modelsURL);
      EXPECT_NE(r.err.find(flag), std::string::npos) << flag << "\n" << r.err;
    }
    // A flag typed with two dashes is reported with one, and the usage follows directly after the
    // message.
    auto bad = w.vorn({tc.word, "--no-such-flag"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -no-such-flag\nUsage of " +
                                    tc.usage + ":\n"))
        << bad.err;
  }
  // Parsing has to end the run before a manager operation starts; otherwise `uninstall --help` or
  // a mistyped flag on `stop` would already have touched the services.
  EXPECT_TRUE(w.calls().empty());
}

// The network's models come first, in its own order and spelling, and the catalog adds the names
// still absent. Of the three offered here one is unavailable, so two remain and six catalog
// entries follow, which makes eight.
TEST(VornModels, NetworkModelsThenTheCatalogsOthers) {
  Worker w;
  w.setModels(json::array({networkModel("Qwen3.5-9B", "Qwen"), networkModel("Brand-New-7B", "Acme"),
                           networkModel("unavailable", "X")}));
  {
    // The block gives the mutex back before the list is requested, so an answer that needs the
    // same lock cannot wait on this thread.
    std::lock_guard lock(w.answers->mu);
    // Index 2 is the third model passed to setModels. This field, not the model's name, is what
    // drops it from the list.
    w.answers->models[2]["isAvailable"] = false;
  }
  auto list = loadVornexModels(core::Context::background(), defaultVornexModelLister(),
                               w.s.m.modelsURL, w.s.m);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.Name);
  // qwen3.5-9b is in the catalog too, under the same name key: listed once.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Qwen3.5-9B", "Brand-New-7B", "qwen3.5-35b", "qwen3.8-27b",
                                      "qwen3.8-27b-fp8", "qwen3-coder-30b-a3b", "minimax-m2.5-awq",
                                      "minimax-m2.7"}));
  // Rebuilds the entry expected for a model that the catalog alone knows. Comparing whole structs
  // also proves that the fields left out here, ID among them, keep their defaults.
  vornex::Model added;
  added.Name = "minimax-m2.5-awq";
  added.Provider = "QuantTrio";
  added.Type = "LLM";
  added.IsAvailable = true;
  added.DAIAvailable = 1;
  EXPECT_EQ(list->at(6), added);
  // The network's ID on the first entry shows that its record won over the catalog's entry for the
  // same model, not just its spelling.
  EXPECT_EQ(list->at(0).ID, "id-Qwen3.5-9B");
}

TEST(VornModels, CommandPrintsNamesOrTheFailure) {
  // `err` is compared as a prefix, because the 502 message continues after the colon with text
  // this test does not pin. In both failure cases standard output stays empty, so a script reading
  // the names gets no partial list.
  struct Case {
    const char* name;
    int status;
    std::string modelsURL;  // "@" = the loopback API
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"listed", 200, "@", 0,
       "Brand-New-7B\nqwen3.5-9b\nqwen3.5-35b\nqwen3.8-27b\nqwen3.8-27b-fp8\nqwen3-coder-30b-"
       "a3b\nminimax-m2.5-awq\nminimax-m2.7\n",
       ""},
      {"API down", 502, "@", 1, "",
       "Vornex models failed: Vornex model API returned 502 Bad Gateway: "},
      {"no address", 200, "", 1, "",
       "Vornex models failed: the worker network's model API address is not set; set "
       "VORN_MODELS_API\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh worker for each row, since the rows change the API's status and the configured
    // address and neither may carry over.
    Worker w;
    w.setModels(json::array({networkModel("Brand-New-7B")}));
    {
      std::lock_guard lock(w.answers->mu);
      w.answers->modelsStatus = tc.status;
    }
    // "@" leaves the address the worker came with; an empty string is the one value that is
    // applied.
    if (tc.modelsURL.empty()) w.s.m.modelsURL = "";
    auto r = w.vorn({"models"});
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_TRUE(r.err.starts_with(tc.err)) << r.err;
  }
  // --models-url names another address.
  Worker w;
  // With the setting cleared, the address can come from the flag alone. The lookup would otherwise
  // fail as in the "no address" row.
  w.s.m.modelsURL = "";
  w.setModels(json::array({networkModel("from-flag")}));
  auto r = w.vorn({"models", "--models-url", w.network.url() + "/graphql"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The network's single model leads. The catalog's qwen3.5-9b comes next because this network
  // does not offer it itself.
  EXPECT_TRUE(r.out.starts_with("from-flag\nqwen3.5-9b\n")) << r.out;
}

TEST(VornModels, NamesWithControlCharactersArePrintedEscaped) {
  Worker w;
  // The name holds the terminal sequence that clears the screen. Printed raw, a name supplied by
  // the network would act on the operator's terminal.
  w.setModels(json::array({networkModel("evil\x1b[2J", "Acme\r")}));
  auto r = w.vorn({"models"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\"evil\\x1b[2J\"\nqwen3.5-9b\n")) << r.out;
  std::istringstream in("1\n");
  std::ostringstream out;
  auto list = loadVornexModels(core::Context::background(), defaultVornexModelLister(),
                               w.s.m.modelsURL, w.s.m);
  ASSERT_TRUE(list);
  auto chosen = selectVornexModel(in, out, "", *list);
  ASSERT_TRUE(chosen);
  // Escaping belongs to the display. The value returned is the raw name, so later comparisons and
  // requests still use what the network sent.
  EXPECT_EQ(*chosen, "evil\x1b[2J");
  // The provider's surrounding space (the carriage return) is trimmed away.
  EXPECT_NE(out.str().find("  [1] \"evil\\x1b[2J\" (Acme, LLM)\n"), std::string::npos) << out.str();
}

TEST(VornModelChoice, NumberOrNameOfAListedModel) {
  // The three entries cover the fallbacks of the listing: a provider given outright, a provider
  // "unknown" that is resolved to MiniMaxAI, and a blank provider with an unfamiliar name, which
  // stays "unknown".
  std::vector<vornex::Model> models(3);
  models[0].Name = "Qwen3.5-9B";
  models[0].Provider = "Qwen";
  models[1].Name = "minimax-m2.7";
  models[1].Provider = "unknown";  // blank types show as LLM
  models[2].Name = "Brand-New-7B";
  models[2].Type = "VLM";
  const std::string listing =
      "Vorn-supported models:\n"
      "  [1] Qwen3.5-9B (Qwen, LLM)\n"
      "  [2] minimax-m2.7 (MiniMaxAI, LLM)\n"
      "  [3] Brand-New-7B (unknown, VLM)\n"
      "Select model [1-3]: ";
  // A requested name skips the listing and the input; otherwise the answer may be a number from 1
  // or a name. Names match trimmed and in any case, but the result has the listed spelling: "
  // BRAND-NEW-7B " gives "Brand-New-7B". With three models, 0 and 4 fall outside the range, and
  // unknown words and an empty input end in the same error.
  struct Case {
    std::string requested;
    std::string answer;
    std::string want;  // "!" + error
    bool lists;
  } cases[] = {
      {"", "2\n", "minimax-m2.7", true},
      {"", "qwen3.5-9b\n", "Qwen3.5-9B", true},
      {"", " BRAND-NEW-7B ", "Brand-New-7B", true},
      {"", "0\n", "!model selection must be between 1 and 3", true},
      {"", "4\n", "!model selection must be between 1 and 3", true},
      {"", "nope\n", "!model selection must be between 1 and 3", true},
      {"", "", "!model selection must be between 1 and 3", true},
      {" qwen3.5-9B ", "", "Qwen3.5-9B", false},
      {"llama-3", "", "!model \"llama-3\" is not currently supported by Vorn", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.requested + "|" + tc.answer);
    std::istringstream in(tc.answer);
    std::ostringstream out;
    auto got = selectVornexModel(in, out, tc.requested, models);
    EXPECT_EQ(got ? *got : "!" + got.error().message(), tc.want);
    // The expected listing contains the prompt once, so a bad answer ends the selection instead of
    // asking again.
    EXPECT_EQ(out.str(), tc.lists ? listing : "");
  }
}

TEST(VornModelChoice, OrganisationFromProviderCatalogOrName) {
  auto catalog = vornex::LoadCatalog(core::Context::background(), "");
  ASSERT_TRUE(catalog);
  // The rows follow the order of the sources. A provider counts first, trimmed, unless it is blank
  // or "unknown" in any case. Next comes the catalog: minimax-m2.5-awq yields QuantTrio although
  // its name begins like MiniMax's own models. Last comes the family in the name, so MiniMax-Text
  // yields MiniMax, while the catalog's MiniMax-M2.7 yields MiniMaxAI. A name that fits none, such
  // as phi-4, is "unknown".
  struct Case {
    std::string name;
    std::string provider;
    std::string want;
  } cases[] = {
      {"anything", " Acme ", "Acme"},
      {"qwen3.5-9b", "Unknown", "Qwen"},
      {"minimax-m2.5-awq", "", "QuantTrio"},
      {"MiniMax-M2.7", "", "MiniMaxAI"},
      {"qwen-next", "", "Qwen"},
      {"MiniMax-Text", "", "MiniMax"},
      {"deepseek-v4", "", "DeepSeek"},
      {"Llama-4", "", "Meta"},
      {"mistral-small", "", "Mistral"},
      {"gemma-3", "", "Google"},
      {"glm-5", "", "ZhipuAI"},
      {"chatglm3", "", "ZhipuAI"},
      {"Yi-34B", "", "01-ai"},
      {"phi-4", "", "unknown"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vornex::Model m;
    m.Name = tc.name;
    m.Provider = tc.provider;
    EXPECT_EQ(resolveModelOrg(*catalog, m), tc.want);
  }
}

TEST(VornServiceCommands, WrapOneManagerOperation) {
  // The defaults let a row name just what differs from a quiet success. Designated initializers
  // must follow the order of these members, so a new member belongs where the rows can still list
  // it in sequence.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input = "";
    std::map<std::string, bool> fail = {};  // call -> fails
    bool model = false;
    int code = 0;
    // Compared as the complete list, so order and absence count too. Stop must halt the connector
    // before the model it depends on, and the rows with a rejected --service or --lines expect no
    // call at all.
    std::vector<std::string> calls = {};
    std::string out = "";
    std::string err = "";
  } cases[] = {
      {.name = "stop",
       .args = {"stop"},
       .model = true,
       .calls = {"/bin/systemctl stop vorn.service", "/bin/systemctl stop vorn-model.service"},
       .out = "Vorn stop completed successfully.\n"},
      {.name = "restart fails",
       .args = {"restart"},
       .fail = {{"/bin/systemctl restart vorn.service", true}},
       .code = 1,
       .calls = {"/bin/systemctl restart vorn.service"},
       .err = "Vorn restart failed: Vornex service restart failed: /bin/systemctl restart "
              "vorn.service failed: exit status 1\n"},
      {.name = "status",
       .args = {"status"},
       .calls = {"/usr/local/bin/vorn --version", "@/home/.vorn/venv/bin/pip show vorn-client",
                 "/bin/systemctl status --no-pager --full vorn.service"},
       .out =
           "Vorn Executable:  /usr/local/bin/vorn\nVorn Config Path: @/home/.vorn/config.json (not "
           "found)\nVorn Version:     unknown\n\nVorn status completed successfully.\n"},
      {.name = "logs of the model",
       .args = {"logs", "--service", " MODEL ", "--lines", "50", "--follow"},
       .model = true,
       .calls = {"/bin/journalctl -u vorn-model.service -n 50 --no-pager --follow"},
       .out = "Vorn logs completed successfully.\n"},
      {.name = "logs of an unknown service",
       .args = {"logs", "--service", "vllm"},
       .code = 2,
       .err = "Vorn logs failed: --service must be all, connector, or model\n"},
      {.name = "logs without lines",
       .args = {"logs", "--lines", "0"},
       .code = 2,
       .err = "Vorn logs failed: --lines must be greater than zero\n"},
      {.name = "logs of a missing model service",
       .args = {"logs", "--service", "model"},
       .code = 1,
       .err = "Vorn logs failed: managed model service is not installed\n"},
      {.name = "info passes through",
       .args = {"info", "--json"},
       .fail = {},
       .calls = {"/usr/local/bin/vorn info --json"},
       .out = "Vorn info completed successfully.\n"},
      {.name = "check passes through",
       .args = {"check", "--config=/x"},
       .calls = {"/usr/local/bin/vorn check --config=/x"},
       .out = "Vorn check completed successfully.\n"},
      {.name = "upgrade with -y restarts",
       .args = {"upgrade", "-y"},
       .calls = {"/usr/bin/python3 -m venv @/home/.vorn/venv",
                 "@/home/.vorn/venv/bin/pip install --upgrade vorn-client",
                 "/bin/systemctl is-active --quiet vorn.service",
                 "/bin/systemctl restart vorn.service"},
       .out = "Upgrading vorn-client to the latest version...\nCreating the isolated Vorn client "
              "environment...\nInstalling vorn-client...\nRestarting Vorn service...\nVorn "
              "service restarted successfully.\nVorn upgrade completed successfully.\n"},
      {.name = "upgrade asks and is declined",
       .args = {"upgrade"},
       .input = "n\n",
       .calls = {"/usr/bin/python3 -m venv @/home/.vorn/venv",
                 "@/home/.vorn/venv/bin/pip install --upgrade vorn-client",
                 "/bin/systemctl is-active --quiet vorn.service"},
       .out = "Upgrading vorn-client to the latest version...\nCreating the isolated Vorn client "
              "environment...\nInstalling vorn-client...\nVorn service is currently "
              "running.\nRestart the running Vorn service to apply the upgrade? [Y/n]: Skipped "
              "Vorn service restart. You can restart it later using 'korvanta vorn "
              "restart'.\nVorn upgrade completed successfully.\n"},
      {.name = "uninstall",
       .args = {"uninstall"},
       .calls = {"/bin/systemctl disable --now vorn.service", "/bin/systemctl daemon-reload"},
       .out = "Vorn uninstall completed successfully.\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    // Installs the managed model unit first. Without it, stop would have one service to handle,
    // and `logs --service model` fails with code 1, whereas an invalid flag value gives 2.
    if (tc.model) w.modelUnit();
    // Status prints this path, and info and check run it with their arguments handed on unchanged.
    w.s.tools->paths["vorn"] = "/usr/local/bin/vorn";
    // Replies are looked up by the full command text. Commands without an entry succeed, which is
    // why the upgrade rows see `is-active` report a running service: with -y it is restarted,
    // while the answer "n" skips the restart and the upgrade still returns 0.
    for (const auto& [call, fails] : tc.fail) w.s.tools->replies[call] = {"", fails};
    auto r = w.vorn(tc.args, tc.input);
    EXPECT_EQ(r.code, tc.code);
    // The temporary root changes from run to run, so it is folded to "@" before comparing. The
    // call list below needs no such step; its entries already arrive with "@".
    EXPECT_EQ(core::replaceAll(r.out, w.dir.path(), "@"), tc.out);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(w.calls(), tc.calls);
  }
}

}  // namespace
}  // namespace korvanta::cli
