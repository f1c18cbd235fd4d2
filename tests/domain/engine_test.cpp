/*
 * Checks the mapping between engine kinds and three sorts of text: spellings a user types, the
 * printed name, and the executable that serves the engine. Each test walks a table and puts the
 * current text in the trace, so a failure names its input. The second test also runs the lookups
 * in reverse, so a changed name or executable has to agree with the function that reads it back.
 */
#include "domain/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace korvanta::domain {
namespace {

TEST(EngineKind, EverySpellingAUserMayTypeInAnyCase) {
  struct Case {
    std::string_view text;
    std::optional<EngineKind> want;
  };
  // The explicit length in the last row keeps the NUL and the x after it; built from the literal
  // alone, the view would end at vllm and parse as VLLM.
  const Case cases[] = {
      {"vllm", EngineKind::VLLM},
      {"vLLM", EngineKind::VLLM},
      {"sglang", EngineKind::SGLang},
      {"SGLang", EngineKind::SGLang},
      {"sg-lang", EngineKind::SGLang},
      {"SG-Lang", EngineKind::SGLang},
      {"llama.cpp", EngineKind::LlamaCpp},
      {"llama_cpp", EngineKind::LlamaCpp},
      {"llamacpp", EngineKind::LlamaCpp},
      {"LlamaCpp", EngineKind::LlamaCpp},
      {"ollama", EngineKind::Ollama},
      {"Ollama", EngineKind::Ollama},
      // Not spellings of any engine: the caller decides what they mean.
      {"", std::nullopt},
      {" vllm", std::nullopt},
      {"vllm ", std::nullopt},
      {"llama-cpp", std::nullopt},
      {"llama-server", std::nullopt},
      {"sg_lang", std::nullopt},
      {"tgi", std::nullopt},
      {std::string_view("vllm\0x", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseEngineKind(c.text), c.want);
  }
}

TEST(EngineKind, NameExecutableAndPythonFamily) {
  struct Case {
    EngineKind kind;
    std::string_view name;
    std::string_view executable;
    bool python;
  };
  const Case cases[] = {
      {EngineKind::VLLM, "vllm", "vllm", true},
      {EngineKind::SGLang, "sglang", "sglang", true},
      {EngineKind::LlamaCpp, "llama.cpp", "llama-server", false},
      {EngineKind::Ollama, "ollama", "ollama", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engineName(c.kind), c.name);
    EXPECT_EQ(engineExecutable(c.kind), c.executable);
    EXPECT_EQ(isPythonEngine(c.kind), c.python);
    // The printed name reads back as the same engine, and so does the executable.
    EXPECT_EQ(parseEngineKind(engineName(c.kind)), c.kind);
    // The two lookups accept different words: llama-server gives LlamaCpp here but is refused by
    // parseEngineKind, and llama.cpp does the reverse.
    EXPECT_EQ(engineServedBy(c.executable), c.kind);
  }
  // Only an engine's own executable, spelled exactly, names it.
  for (std::string_view other : {"llama.cpp", "llama-cli", "VLLM", "python3", "", "ollama "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(engineServedBy(other), std::nullopt);
  }
}

}  // namespace
}  // namespace korvanta::domain
