// The `vorn` command (alias `vornex`): turns this machine into a worker of the
// worker network. Its subcommands install and configure the network's client,
// pick a model the network wants, have a managed vLLM service prepared for it,
// start everything through the connector manager, and report, log, upgrade and
// uninstall. Two hidden subcommands, `wait-model` and `run-connector`, are what
// the generated service definitions call: they wait until the local model
// endpoint serves the expected model before the client connects.
//
// The wizard talks to the user on the output stream and reads answers from the
// input stream; failures go to the error stream.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vornex/catalog.h"
#include "vornex/client.h"
#include "vornex/http_client.h"
#include "vornex/manager/manager.h"

namespace korvanta::cli {

// The network's model list at a models API address.
using VornexModelLister = std::function<core::Result<std::vector<vornex::Model>>(
    const core::Context& ctx, const std::string& modelsURL)>;

// Client::Models at the address with the client's default HTTP client.
VornexModelLister defaultVornexModelLister();

// Runs the subcommand in args (the words after `vorn`); returns the exit code.
// ctx ends the waits and network requests (Ctrl-C).
int runVornexWith(const core::Context& ctx, const VornexModelLister& lister,
                  const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  const vornex::vornexManager& m, std::ostream& err);

// The help text of the command.
void printVornexHelp(std::ostream& w);

// The network's models, followed by the catalog's models the network did not
// list (vornex::withCatalogModels).
core::Result<std::vector<vornex::Model>> loadVornexModels(const core::Context& ctx,
                                                          const VornexModelLister& lister,
                                                          const std::string& modelsURL,
                                                          const vornex::vornexManager& m);

// `vorn start`: select a model, prepare its service, then connect the worker.
core::Status runVornexStart(const core::Context& ctx, const VornexModelLister& lister,
                            const std::vector<std::string>& args, std::istream& in,
                            std::ostream& out, const vornex::vornexManager& m, std::ostream& err);

// `vorn run-connector`: wait for the model, then run the client in the foreground.
core::Status runVornexConnector(const core::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, std::ostream& err);

// A check run between probes; an error ends the wait.
using VornexWaitCheck = std::function<core::Status()>;

// Waits until http://127.0.0.1:PORT/v1/models lists expected (any model when
// expected is blank), probing at once and then every interval.
core::Status waitForVornexModel(const core::Context& ctx, const vornex::HTTPClient& client,
                                int port, std::string_view expected,
                                const std::vector<VornexWaitCheck>& checks,
                                std::chrono::milliseconds interval = std::chrono::seconds(1));

// Whether one of the served ids equals name (both trimmed, any case).
bool containsVornexModel(const std::vector<std::string>& served, std::string_view name);

// The requested model when the network supports it, else the user's choice
// from the numbered list.
core::Result<std::string> selectVornexModel(std::istream& in, std::ostream& w,
                                            std::string_view requested,
                                            const std::vector<vornex::Model>& models);

// The name of the model whose name equals text (trimmed, any case).
std::optional<std::string> vornexModelName(std::string_view text,
                                           const std::vector<vornex::Model>& models);

// The model's organisation: its provider, the catalog repository's owner, or a
// guess from the name.
std::string resolveModelOrg(const vornex::Catalog& catalog, const vornex::Model& model);

}  // namespace korvanta::cli
