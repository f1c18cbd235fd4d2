// Where the doctor's tips send the user and its repairs install from, for what
// comes from outside a package manager: the projects' download pages and the
// winget identifier of llama.cpp.
#pragma once

namespace korvanta::doctor {

inline constexpr const char* kPythonDownloads = "https://www.python.org/downloads/";
inline constexpr const char* kOllamaSite = "https://ollama.com/download";
inline constexpr const char* kLlamaCppReleases = "https://github.com/ggml-org/llama.cpp/releases";
inline constexpr const char* kLlamaCppWingetID = "ggml.llamacpp";

}  // namespace korvanta::doctor
