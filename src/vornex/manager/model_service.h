// Preparing the managed vLLM model service of a worker: choosing the model hub,
// mapping the network's model name to a repository (the network's catalog, the
// model registry, a hub search, or a reference the user gives), finding or
// installing vLLM, downloading the model into the program's model store and
// building the vLLM command line that the service definition runs.
//
// Progress goes to the writer as numbered lines ("[1/5]" to "[4/5]"); nothing
// is rolled back on failure (a downloaded model stays in the store, an
// installed vLLM stays installed).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "vornex/manager/manager.h"

namespace korvanta::vornex {

// "huggingface" or "modelscope" for a requested source; "auto" (or empty) asks,
// offering the hub recommended for this host (ModelScope in mainland China)
// first.
core::Result<std::string> selectVornexModelSource(std::istream& in, std::ostream& w,
                                                  std::string_view requested,
                                                  const vornexManager& m);

// What the preparation needs besides the manager.
struct vornexModelRequest {
  std::string modelName;  // the network's name for the model
  std::string modelRef;   // a repository or a local directory; "" = look it up
  std::string modelSource;
  int port = 0;
  std::string vllmPath;  // "" = find or install vLLM
};

core::Result<vornexModelService> prepareVornexModelService(const core::Context& ctx,
                                                           std::ostream& w,
                                                           const vornexModelRequest& req,
                                                           const vornexManager& m);

// The vLLM executable: the given path, the managed environment's, the search
// path's, or (on Linux) a fresh install into the managed environment.
core::Result<std::string> resolveVornexVLLM(std::ostream& w, std::string_view vllmPath,
                                            std::string_view modelSource, const vornexManager& m);

// Makes sure the vLLM environment can download from the model source
// (huggingface_hub or modelscope), installing the module when it is missing.
core::Status ensureVornexModelSource(std::ostream& w, std::string_view vllmExecutable,
                                     std::string_view modelSource, const vornexManager& m);

// The download tool named by the first word of a model download command
// ("huggingface-cli", "modelscope") inside the vLLM environment, in the folder
// of vllmExecutable, where ensureVornexModelSource installs its module: for
// huggingface-cli the newer "hf" first, then "huggingface-cli" itself. ""
// when the environment holds neither.
std::string downloadToolBesideVLLM(std::string_view goos, std::string_view vllmExecutable,
                                   std::string_view tool);

}  // namespace korvanta::vornex
