/*
 * Pins the prompt generator, the trace hashes and the request budget, which together decide what a
 * run sends. Prompts are built from a fixed sentence pool, a profile, a worker, a request index,
 * the history and a seed, so equal inputs must give equal bytes. Golden hashes catch a change in
 * wording or in the random draws, while the shape tests check prefixes, tags and sentence counts.
 * The budget tests are tables from concurrency and mode to request counts, token limits and
 * timeouts.
 */
#include "bench/load/workload.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bench/files/hashing.h"
#include "bench/input/input.h"

namespace korvanta::bench {
namespace {

constexpr std::uint64_t kSeed = DefaultWorkloadSeed;

// Counts end marks, which works while a pool sentence holds exactly one '.' or '?'. A sentence
// with an abbreviation or a decimal number would throw off the counts below.
int sentenceCount(std::string_view text) {
  return static_cast<int>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '.' || c == '?'; }));
}

// Ten sentence patterns per topic, with the topic as the outer index: entry 1 is the same topic in
// the next pattern, entry 10 the next topic in the first pattern. The order matters because the
// fixed prefixes take sentences from the front.
TEST(WorkloadCorpus, PoolIsTopicMajor) {
  const auto& pool = promptSentencePool();
  ASSERT_EQ(pool.size(), 200u);
  EXPECT_EQ(pool[0], "Could you explain planning a monthly household budget in simple terms?");
  EXPECT_EQ(pool[1], "Please give me a practical example of planning a monthly household budget.");
  EXPECT_EQ(pool[10], "Could you explain preparing for a job interview in simple terms?");
  EXPECT_EQ(pool[199], "Please write a concise checklist for evaluating information found online.");
}

TEST(WorkloadCorpus, PrefixesAreLeadingPoolSentencesEndingInBlank) {
  const std::string natural = fixedSentencePrefix(NaturalPrefixSentences);
  const std::string shared = fixedSentencePrefix(SharedPrefixSentences);
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += promptSentencePool()[i] + " ";
  EXPECT_EQ(natural, expected);
  EXPECT_TRUE(shared.starts_with(natural));
  // The closing blank separates the prefix from the first drawn sentence.
  EXPECT_EQ(shared.back(), ' ');
  EXPECT_EQ(sentenceCount(shared), 36);
}

// The expected values come from an independent model of the generator; they
// change only with a new corpus or generator version.
TEST(WorkloadCorpus, GoldenHashesAndPrompts) {
  EXPECT_EQ(promptCorpusSHA256(),
            "45b293bbcb771835d605b416a74acfb7c2d64745d178ce90fcdbd926ecfd4bd2");
  EXPECT_EQ(sha256Hex(workloadPromptWithSeed("natural", 0, 0, "", kSeed)),
            "9f705ca64527e9f3f949d472664e97db814d11314f13d4346c08f1514783fbd5");
  // Worker 3 at the odd index 1 gets a hex tag in place of the shared prefix. The tag is the first
  // constant in ProfilesShapeThePrompt times 4, XORed with the second times 2, both wrapping at 64
  // bits.
  EXPECT_TRUE(workloadPromptWithSeed("natural", 3, 1, "", kSeed)
                  .starts_with("c10feec68d076ece Could you explain cooking healthy meals at home "
                               "in simple terms? Please briefly summarize the main idea"));
  EXPECT_EQ(sha256Hex(workloadPromptWithSeed("shared-prefix", 2, 5, "", kSeed)),
            "74daddfbe84a727a9b6f98cc20b3f56ea7311ae0ac764e19ef72dc7d7880e52b");
  EXPECT_EQ(sha256Hex(workloadPromptWithSeed(" Multi-Turn ", 1, 4, "", kSeed)),
            "30f4a06768f848a08eb398a63ea6b752694ca69fdb486f6fa6e20a6cefa5d3f1");

  std::vector<std::string> trace;
  for (std::uint64_t b = 0; b < 4; ++b) {
    trace.push_back(
        promptTraceEntry(b, b % 2, workloadPromptWithSeed("natural", b % 2, b, "", kSeed)));
  }
  EXPECT_EQ(promptTraceSHA256(trace),
            "2b6c57c6db703bf187044ba977cff8575c4f49ac6038865935a9cbe514d4ae4d");
}

TEST(WorkloadPrompt, SameInputsSamePromptOtherWorkerOtherDraw) {
  const auto a = workloadPromptWithSeed("no-cache", 5, 9, "", kSeed);
  EXPECT_EQ(a, workloadPromptWithSeed("no-cache", 5, 9, "", kSeed));
  const auto b = workloadPromptWithSeed("no-cache", 6, 9, "", kSeed);
  // Cuts off the leading tag, which differs between workers anyway. What remains must differ too,
  // so the sentences themselves are drawn anew for another worker.
  EXPECT_NE(a.substr(a.find(' ')), b.substr(b.find(' ')));
  EXPECT_NE(workloadPromptWithSeed("natural", 0, 0, "", 1),
            workloadPromptWithSeed("natural", 0, 0, "", 2));
}

// The profiles split the same 48 sentences differently: 24 fixed and 24 drawn for natural at an
// even index, 36 fixed and 12 drawn for shared-prefix, and a tag with 48 drawn at an odd natural
// index. Equal lengths keep the profiles comparable.
TEST(WorkloadPrompt, ProfilesShapeThePrompt) {
  const std::string natural = fixedSentencePrefix(NaturalPrefixSentences);
  const std::string shared = fixedSentencePrefix(SharedPrefixSentences);

  auto even = workloadPromptWithSeed("", 0, 0, "", kSeed);
  EXPECT_TRUE(even.starts_with(natural));
  EXPECT_EQ(sentenceCount(even), 48);

  auto odd = workloadPromptWithSeed("natural", 0, 1, "", kSeed);
  const std::uint64_t tag = (0xBF58476D1CE4E5B9ULL * 1) ^ (0x9E3779B97F4A7C15ULL * 2);
  // The tag comes first so that two prompts differ from their first characters and share no
  // cacheable prefix. It is printed without zero padding.
  EXPECT_TRUE(odd.starts_with(fmt::format("{:x} ", tag)));
  EXPECT_EQ(sentenceCount(odd), 48);
  EXPECT_EQ(odd, workloadPromptWithSeed("no-cache", 0, 1, "", kSeed));
  EXPECT_EQ(workloadPromptWithSeed("bogus", 0, 1, "", kSeed), odd);

  auto sp = workloadPromptWithSeed("shared-prefix", 1, 2, "", kSeed);
  EXPECT_TRUE(sp.starts_with(shared));
  EXPECT_EQ(sentenceCount(sp), 48);

  auto first = workloadPromptWithSeed("multi-turn", 0, 0, "", kSeed);
  EXPECT_TRUE(first.starts_with("User: "));
  EXPECT_TRUE(first.ends_with("\nAssistant:"));
  EXPECT_EQ(sentenceCount(first), 48);
  // Earlier turns are put in front unchanged and joined by a newline, so a new turn extends the
  // previous prompt and keeps it as a prefix.
  auto next = workloadPromptWithSeed("multi-turn", 0, 1, "HIST", kSeed);
  EXPECT_TRUE(next.starts_with("HIST\nUser: "));
  EXPECT_TRUE(next.ends_with("\nAssistant:"));
}

TEST(WorkloadPrompt, BoundedDrawStaysInRange) {
  PromptRNG rng(7);
  // The bounds run from 1, where 0 is the sole legal result, to just over half the 64-bit range,
  // where mapping a raw draw into range is hardest.
  for (std::uint64_t n : {1ULL, 2ULL, 3ULL, 200ULL, (1ULL << 63) + 1}) {
    for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.below(n), n);
  }
}

TEST(WorkloadHashes, TraceEntryAndHashFormat) {
  std::string entry = promptTraceEntry(12, 3, "hi");
  // The length 7 is given because the text holds NUL bytes, at which a plain C string would end.
  // The literal is split so that "\0" and the "3" after it are not read as one octal escape.
  EXPECT_EQ(entry, std::string("12\0"
                               "3\0"
                               "hi",
                               7));
  // A newline follows each entry, the last and the empty one included.
  EXPECT_EQ(promptTraceSHA256({entry, ""}), sha256Hex(entry + "\n\n"));
}

// The rates follow from the prompt shapes: natural shares 24 of 48 sentences in every second
// prompt, 0.5 * 0.5 = 0.25, and shared-prefix shares 36 of 48, 0.75. Case and outer blanks in the
// name are ignored.
TEST(WorkloadHashes, ExpectedCacheHitRateByProfile) {
  struct Case {
    std::string profile;
    double rate;
  } cases[] = {{"", 0.25},      {" Natural ", 0.25}, {"shared-prefix", 0.75},
               {"no-cache", 0}, {"multi-turn", 0},   {"other", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(expectedCacheHitRate(c.profile), c.rate);
  }
}

// A normal run adds requests to the worker count: 1 + 16 = 17 and 128 + 32 = 160. Multi-turn needs
// at least two per worker, so 64 workers get 128. Search mode lowers the token limit as
// concurrency grows, and it decides the budget when quick is set as well.
TEST(WorkloadBudget, RequestsAndTokensPerMode) {
  struct Case {
    int c;
    bool quick, search;
    std::string profile;
    int requests, tokens;
  } cases[] = {
      {1, false, false, "", 17, 256},
      {128, false, false, "", 160, 256},
      {1, false, true, "", 32, 64},
      {512, false, true, "", 640, 32},
      {256, false, true, "", 320, 51},
      {64, false, false, "Multi-Turn", 128, 256},
      {8, true, false, "", 8, 256},
      {8, true, true, "", 32, 64},
      {8, true, false, "multi-turn", 16, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("c={} quick={} search={} {}", c.c, c.quick, c.search, c.profile));
    Input in;
    in.QuickTest = c.quick;
    in.SearchMode = c.search;
    in.WorkloadProfile = c.profile;
    auto b = workloadBudget(c.c, in);
    EXPECT_EQ(b.Requests, c.requests);
    EXPECT_EQ(b.MaxOutputTokens, c.tokens);
  }
}

// More than one worker gets a flat 120 s, even for a large model. Otherwise the size comes from
// the parameter count or from the repository name, so "70B" in the name outweighs a count of 7.
// Search mode shortens the limit, and a concurrency of 0 does not get the 120 s.
TEST(WorkloadBudget, RequestTimeoutBySizeAndMode) {
  struct Case {
    int c;
    double params;
    std::string repo;
    bool search;
    int seconds;
  } cases[] = {
      {2, 70, "x/70b", false, 120},       {1, 7, "Qwen/Qwen2-70B-AWQ", false, 1200},
      {1, 7, "org/model-32B", true, 600}, {1, 20, "", false, 1200},
      {0, 7, "org/small", false, 900},    {1, 7, "org/small", true, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("c={} {} {}", c.c, c.repo, c.search));
    Input in;
    in.Model.ParamsB = c.params;
    in.Model.HFRepo = c.repo;
    in.SearchMode = c.search;
    EXPECT_EQ(workloadRequestTimeout(c.c, in).count(), c.seconds);
  }
}

}  // namespace
}  // namespace korvanta::bench
