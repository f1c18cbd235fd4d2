/*
 * Turns the words users type and the names of executables into engine kinds, and kinds back into
 * fixed names. Several spellings lead to one kind, but each kind has a single printed name and a
 * single executable, so parsing and printing "sg-lang" gives "sglang".
 */
#include "domain/engine.h"

#include "core/strings.h"

namespace korvanta::domain {

namespace {

// The text must be lower case, since parseEngineKind lowers the user's word and then compares
// exactly.
struct Spelling {
  std::string_view text;
  EngineKind kind;
};

// Every name a user may give an engine, lower case.
constexpr Spelling kSpellings[] = {
    {"vllm", EngineKind::VLLM},          {"sglang", EngineKind::SGLang},
    {"sg-lang", EngineKind::SGLang},     {"llama.cpp", EngineKind::LlamaCpp},
    {"llama_cpp", EngineKind::LlamaCpp}, {"llamacpp", EngineKind::LlamaCpp},
    {"ollama", EngineKind::Ollama},
};

}  // namespace

std::optional<EngineKind> parseEngineKind(std::string_view name) {
  const std::string lower = core::toLower(name);
  for (const Spelling& s : kSpellings) {
    if (lower == s.text) return s.kind;
  }
  return std::nullopt;
}

std::string_view engineName(EngineKind kind) {
  switch (kind) {
    case EngineKind::SGLang:
      return "sglang";
    case EngineKind::LlamaCpp:
      return "llama.cpp";
    case EngineKind::Ollama:
      return "ollama";
    // Leaves the switch for the final return, which also gives any value outside the enum a name.
    case EngineKind::VLLM:
      break;
  }
  return "vllm";
}

std::string_view engineExecutable(EngineKind kind) {
  switch (kind) {
    case EngineKind::SGLang:
      return "sglang";
    case EngineKind::LlamaCpp:
      return "llama-server";
    case EngineKind::Ollama:
      return "ollama";
    case EngineKind::VLLM:
      break;
  }
  return "vllm";
}

std::optional<EngineKind> engineServedBy(std::string_view executable) {
  // Reuses engineExecutable so the two directions can't disagree; a new kind must be added to this
  // list to be found.
  for (EngineKind kind :
       {EngineKind::VLLM, EngineKind::SGLang, EngineKind::LlamaCpp, EngineKind::Ollama}) {
    if (executable == engineExecutable(kind)) return kind;
  }
  return std::nullopt;
}

bool isPythonEngine(EngineKind kind) {
  return kind == EngineKind::VLLM || kind == EngineKind::SGLang;
}

}  // namespace korvanta::domain
