/*
 * Generates benchmark prompts and their hashes, and sizes runs. Every topic is put into every
 * template to form a fixed sentence pool, from which PromptRNG draws; workloadPromptWithSeed joins
 * the drawn sentences to a shared, unique or conversational start, depending on the profile. The
 * same arguments give the same prompt, so the order of the pool, the generator and the order of
 * draws are all part of the result. promptCorpusSHA256 changes with the pool but not with the
 * generator.
 */
#include "bench/load/workload.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "bench/files/hashing.h"
#include "bench/input/input.h"
#include "core/strings.h"
#include "domain/workload_profile.h"

namespace korvanta::bench {
namespace {

// Each needs exactly one placeholder. The format is parsed at run time, during static
// initialisation, so a malformed entry fails at program start and not at compile time.
constexpr std::array<std::string_view, 10> kTemplates = {
    "Could you explain {} in simple terms?",          "Please give me a practical example of {}.",
    "Please briefly summarize the main ideas in {}.", "Could you explain the main benefits of {}?",
    "Could you explain the main drawbacks of {}?",    "Please create a clear short guide to {}.",
    "Could you compare common approaches to {}?",     "Please list common mistakes found in {}.",
    "Could you suggest useful tips for {}?",          "Please write a concise checklist for {}.",
};

constexpr std::array<std::string_view, 20> kTopics = {
    "planning a monthly household budget",
    "preparing for a job interview",
    "learning a new language",
    "organizing a productive workday",
    "cooking healthy meals at home",
    "choosing a laptop for everyday use",
    "improving daily sleep habits",
    "starting a regular exercise routine",
    "planning an affordable vacation",
    "writing a professional email",
    "managing a small personal project",
    "understanding a rental agreement",
    "comparing mobile phone plans",
    "protecting personal information online",
    "reducing household energy costs",
    "caring for a new pet",
    "preparing a short presentation",
    "resolving a disagreement respectfully",
    "building an emergency savings fund",
    "evaluating information found online",
};

std::vector<std::string> buildPool() {
  std::vector<std::string> pool;
  pool.reserve(kTopics.size() * kTemplates.size());
  // Topics are the outer loop: sentence i has topic i / 10 and template i % 10, so a prefix of 25
  // sentences covers two topics and half of the third.
  for (auto topic : kTopics) {
    for (auto tmpl : kTemplates) pool.push_back(fmt::format(fmt::runtime(tmpl), topic));
  }
  return pool;
}

const std::vector<std::string>& pool() {
  static const std::vector<std::string> p = buildPool();
  return p;
}

const std::string& naturalPrefix() {
  static const std::string p = fixedSentencePrefix(NaturalPrefixSentences);
  return p;
}

const std::string& sharedPrefix() {
  static const std::string p = fixedSentencePrefix(SharedPrefixSentences);
  return p;
}

// Built eagerly so that worker threads only ever read them.
[[maybe_unused]] const bool kCorpusReady = (pool(), naturalPrefix(), sharedPrefix(), true);

// Advances x in place, so repeated calls on one variable yield a sequence.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

__extension__ typedef unsigned __int128 uint128;

// k has to lie between 1 and 63; 0 would shift by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// k drawn sentences separated by single blanks, appended to out.
void drawSentences(PromptRNG& rng, int k, std::string& out) {
  const auto& p = pool();
  for (int i = 0; i < k; ++i) {
    // Nothing is put before the first sentence, so whatever out already holds has to end in its
    // own separator.
    if (i > 0) out += ' ';
    out += p[rng.below(p.size())];
  }
}

}  // namespace

PromptRNG::PromptRNG(std::uint64_t seed) {
  // An all-zero state would only ever produce zeros. Expanding the seed through splitmix64 avoids
  // that even for seed 0.
  for (auto& w : s_) w = splitmix64(seed);
}

std::uint64_t PromptRNG::next() {
  // The output comes from the state before the update. The steps below use words already changed
  // by the steps above them, so their order is fixed.
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Multiplies a 64-bit draw by n and returns the high half, which lies below n.
std::uint64_t PromptRNG::below(std::uint64_t n) {
  uint128 m = static_cast<uint128>(next()) * n;
  auto low = static_cast<std::uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, 16 for the pool's 200 sentences. Redrawing while low is under it makes
    // all results equally likely; the costly remainder is computed only when low < n.
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<uint128>(next()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

const std::vector<std::string>& promptSentencePool() { return pool(); }

std::string fixedSentencePrefix(int n) {
  const auto& p = pool();
  std::string out;
  // Stops at the end of the pool if n is larger; 0 or less gives an empty prefix. The trailing
  // blank separates it from the drawn sentences.
  for (int i = 0; i < n && i < static_cast<int>(p.size()); ++i) {
    out += p[i];
    out += ' ';
  }
  return out;
}

std::uint64_t effectiveWorkloadSeed(std::uint64_t seed) {
  // 0 stands for "not given". workloadPromptWithSeed does not apply this itself, so its callers
  // must.
  return seed == 0 ? DefaultWorkloadSeed : seed;
}

std::string workloadPromptWithSeed(std::string_view profile, std::uint64_t worker,
                                   std::uint64_t request, std::string_view history,
                                   std::uint64_t seed) {
  // Each request gets its own generator, so a prompt does not depend on the order in which workers
  // run. The + 1 lets worker 0 and request 0 change the seed too.
  const std::uint64_t s = seed ^ (0x5DEECE66DULL * (worker + 1)) ^ ((request + 1) * 0x6C8E9CF5ULL);
  PromptRNG rng(s);
  using domain::WorkloadProfile;
  const auto name = domain::parseWorkloadProfile(profile).value_or(WorkloadProfile::Natural);
  std::string out;
  auto uniqueForm = [&] {
    // The tag comes first because prefix caches match from the start of a prompt: a differing
    // opening keeps the rest from being reused. It depends on worker and request, not on the seed.
    const std::uint64_t tag =
        (0xBF58476D1CE4E5B9ULL * (worker + 1)) ^ (0x9E3779B97F4A7C15ULL * (request + 1));
    out = fmt::format("{:x} ", tag);
    out.reserve(out.size() + 48 * 60);
    drawSentences(rng, 48, out);
  };
  if (name == WorkloadProfile::MultiTurn) {
    out.reserve(history.size() + 48 * 60 + 32);
    if (history.empty()) {
      out = "User: ";
    } else {
      // The history stays at the front unchanged, so each turn extends the text of the one before
      // and can hit the cache.
      out.append(history);
      out += "\nUser: ";
    }
    drawSentences(rng, 48, out);
    out += "\nAssistant:";
  } else if (name == WorkloadProfile::SharedPrefix) {
    out.reserve(sharedPrefix().size() + 12 * 60);
    out = sharedPrefix();
    drawSentences(rng, 12, out);
  } else if (name == WorkloadProfile::NoCache) {
    uniqueForm();
  } else if (request % 2 == 0) {
    // Natural traffic alternates: even requests share a fixed prefix, odd ones take the unique
    // form.
    out.reserve(naturalPrefix().size() + 24 * 60);
    out = naturalPrefix();
    drawSentences(rng, 24, out);
  } else {
    uniqueForm();
  }
  return out;
}

std::string promptTraceEntry(std::uint64_t request, std::uint64_t worker, std::string_view prompt) {
  std::string e = fmt::format("{}", request);
  // The NUL keeps request 1, worker 23 apart from request 12, worker 3. It is added as a
  // character, since a string literal would end at it and add nothing.
  e += '\0';
  e += fmt::format("{}", worker);
  e += '\0';
  e.append(prompt);
  return e;
}

std::string promptCorpusSHA256() {
  std::string text;
  for (const auto& s : pool()) {
    text += s;
    text += '\n';
  }
  return sha256Hex(text);
}

std::string promptTraceSHA256(const std::vector<std::string>& entries) {
  size_t total = 0;
  for (const auto& e : entries) total += e.size() + 1;
  std::string text;
  text.reserve(total);
  // Hashed in the order given, so the same prompts in another order give another hash.
  for (const auto& e : entries) {
    text += e;
    text += '\n';
  }
  return sha256Hex(text);
}

double expectedCacheHitRate(std::string_view profile) {
  // An absent profile is natural; an unknown one expects no hits.
  if (core::trimView(profile).empty()) return 0.25;
  const auto p = domain::parseWorkloadProfile(profile);
  if (p == domain::WorkloadProfile::Natural) return 0.25;
  if (p == domain::WorkloadProfile::SharedPrefix) return 0.75;
  return 0;
}

WorkloadBudget workloadBudget(int concurrency, const Input& in) {
  const int c = concurrency;
  const int q = c / 4;
  WorkloadBudget b;
  if (in.SearchMode) {
    // c = 4 gives 32 requests and, from 16384 / 32 = 512, the cap of 64 tokens. c = 256 gives 320
    // requests and 51 tokens; c = 1024 gives 1280 and the floor of 32.
    b.Requests = std::max(c + std::max(q, 8), 32);
    b.MaxOutputTokens = std::min(std::max(16384 / b.Requests, 32), 64);
  } else if (in.QuickTest) {
    b.Requests = c;
    b.MaxOutputTokens = 256;
  } else {
    // c = 8 gives 8 + 16 = 24 requests, c = 128 gives 128 + 32 = 160.
    b.Requests = c + std::max(q, 16);
    b.MaxOutputTokens = 256;
  }
  if (domain::parseWorkloadProfileFold(in.WorkloadProfile) == domain::WorkloadProfile::MultiTurn &&
      b.Requests < 2 * c) {
    // With fewer than two requests per worker, some conversations would have no second turn to
    // carry history. The token limit is not recomputed.
    b.Requests = 2 * c;
  }
  return b;
}

std::chrono::seconds workloadRequestTimeout(int concurrency, const Input& in) {
  using std::chrono::seconds;
  // With more than one worker the model's size plays no part.
  if (concurrency > 1) return seconds(120);
  const std::string repo = core::toLower(in.Model.HFRepo);
  // Either sign is enough: the parameter count, or a size in the repository name, lowercased so
  // that "32B" matches.
  const bool large =
      in.Model.ParamsB >= 20 || core::contains(repo, "32b") || core::contains(repo, "70b");
  if (large) return in.SearchMode ? seconds(600) : seconds(1200);
  return in.SearchMode ? seconds(300) : seconds(900);
}

}  // namespace korvanta::bench
