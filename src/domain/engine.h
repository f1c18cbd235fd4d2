// The inference engines the program installs, starts and measures. Users name
// them in several spellings ("sg-lang", "llamacpp"); the spellings, the
// engine's own name and the executables that serve it are kept here, so that a
// decision about an engine is made on the kind, never on a raw string.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvanta::domain {

enum class EngineKind { VLLM, SGLang, LlamaCpp, Ollama };

// The engine a user's name stands for, ignoring ASCII case: "vllm"; "sglang" or
// "sg-lang"; "llama.cpp", "llama_cpp" or "llamacpp"; "ollama". Surrounding space
// is not removed. Anything else is nullopt; the caller decides what an unknown
// name means where it matters.
std::optional<EngineKind> parseEngineKind(std::string_view name);

// The engine's own name as printed and recorded: "vllm", "sglang", "llama.cpp",
// "ollama".
std::string_view engineName(EngineKind kind);

// The executable that serves the engine: "vllm", "sglang", "llama-server",
// "ollama".
std::string_view engineExecutable(EngineKind kind);

// The engine an executable name serves, the inverse of engineExecutable: exact
// and case-sensitive, as file names are ("llama-server", not "llama.cpp" or
// "llama-cli"). Anything else is nullopt.
std::optional<EngineKind> engineServedBy(std::string_view executable);

// vLLM and SGLang: Python packages that live in a virtual environment and are
// installed and repaired with pip.
bool isPythonEngine(EngineKind kind);

// Every engine, in the order reports list them.
inline constexpr std::array<EngineKind, 4> kEngineKinds = {
    EngineKind::VLLM, EngineKind::SGLang, EngineKind::LlamaCpp, EngineKind::Ollama};

}  // namespace korvanta::domain
