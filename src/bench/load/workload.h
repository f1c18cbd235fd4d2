// Synthetic benchmark prompts: a fixed, versioned sentence corpus and a seeded
// draw, so that two runs with the same seed send byte-identical prompts and a
// results service can check by hash which corpus and prompt sequence were used.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::bench {

struct Input;

inline constexpr std::string_view WorkloadCorpusVersion = "korvanta-natural-v1";
// Names the sentence pool, prefixes, profile rules, seeding and the generator
// below. Any change to one of them changes prompts and trace hashes and needs a
// new version here.
//
// Generator: the per-request 64-bit seed is expanded with SplitMix64 into the
// four words of a xoshiro256** state; a sentence index in [0, n) is drawn with
// Lemire's multiply-shift method, rejecting the low products that would bias
// the result. Only 64-bit unsigned arithmetic is used, so the draws are the
// same on every platform and compiler.
inline constexpr std::string_view WorkloadGeneratorVersion = "korvanta-prompt-generator-v2";

inline constexpr std::uint64_t DefaultWorkloadSeed = 0x0102030405060708ULL;
inline constexpr int NaturalPrefixSentences = 24;
inline constexpr int SharedPrefixSentences = 36;

// The deterministic generator described at WorkloadGeneratorVersion.
class PromptRNG {
 public:
  explicit PromptRNG(std::uint64_t seed);
  std::uint64_t next();
  // Uniform in [0, n); n must be above 0.
  std::uint64_t below(std::uint64_t n);

 private:
  std::uint64_t s_[4];
};

// The 200 pool sentences: 20 topics x 10 templates, topic-major.
const std::vector<std::string>& promptSentencePool();

// The first n pool sentences, each followed by one space.
std::string fixedSentencePrefix(int n);

// The prompt for one request. history is the worker's conversation so far
// (multi-turn only). An empty or unknown profile is "natural".
std::string workloadPromptWithSeed(std::string_view profile, std::uint64_t worker,
                                   std::uint64_t request, std::string_view history,
                                   std::uint64_t seed);

// The seed a run uses: 0 means DefaultWorkloadSeed.
std::uint64_t effectiveWorkloadSeed(std::uint64_t seed);

// "REQUEST\0WORKER\0PROMPT": one entry of a measurement's prompt trace.
std::string promptTraceEntry(std::uint64_t request, std::uint64_t worker, std::string_view prompt);

// 64 lower-case hex digits.
std::string promptCorpusSHA256();
std::string promptTraceSHA256(const std::vector<std::string>& entries);

// The prefix-cache hit rate the profile is designed to produce.
double expectedCacheHitRate(std::string_view profile);

struct WorkloadBudget {
  int Requests = 0;
  int MaxOutputTokens = 0;
};
WorkloadBudget workloadBudget(int concurrency, const Input& in);

// Time limit of one whole request, from sending to the end of its stream.
std::chrono::seconds workloadRequestTimeout(int concurrency, const Input& in);

}  // namespace korvanta::bench
