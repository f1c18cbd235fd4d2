/*
 * Works out what a model's name alone can tell: a matching key that ignores spelling, whether a
 * source can supply the model, and a guess of its size. The key is built by decoding UTF-8 by
 * hand, dropping everything but letters and digits, and encoding the lower-cased rest again. The
 * registry compares these keys in its lookups and corrects entry sizes with the two guessing
 * functions, whose name lists have to stay in step.
 */
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <string>
#include <string_view>

#include "core/strings.h"
#include "domain/model_source.h"
#include "models/model.h"

namespace korvanta::models {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point, or -1 for a
// malformed byte (which then counts as one non-letter character).
long decodeRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = 0;
  long cp = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    ++i;
    return -1;
  }
  // A sequence cut off by the end of the text costs one byte only, which also keeps the loop below
  // inside s.
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // Only the lead byte is consumed on a bad continuation, so the byte that broke the sequence is
    // decoded afresh: C3 41 gives -1, then "A".
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len. It refuses overlong forms: C0 80
  // decodes to 0, below the 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF
  // are refused as well.
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void appendUTF8(std::string& out, long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Letter/digit classes of non-ASCII code points come from the C library's
// UTF-8 character tables, through a private locale object so the process-wide
// locale is neither consulted nor changed. Without such a locale, non-ASCII
// characters are dropped.
locale_t utf8Locale() {
  // Created once, on first use, and kept for the life of the process; a failed creation is
  // remembered too and not retried.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string normalizeModelName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    long cp = decodeRune(text, i);
    // decodeRune has already moved i past the bad byte, so skipping here cannot loop forever.
    if (cp < 0) continue;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
      }
      continue;
    }
    locale_t loc = utf8Locale();
    if (loc == locale_t(0)) continue;
    auto wc = static_cast<wint_t>(cp);
    // The lower-case form may take a different number of bytes, hence the encoding from the code
    // point instead of copying the input bytes.
    if (iswalnum_l(wc, loc)) appendUTF8(out, static_cast<long>(towlower_l(wc, loc)));
  }
  return out;
}

bool ModelAvailableForSource(std::string_view source, const Model& model) {
  // A source that is not recognized is treated as Hugging Face. A local source needs no repository
  // id at all.
  switch (domain::parseModelSourceFold(core::trimView(source))
              .value_or(domain::ModelSource::HuggingFace)) {
    case domain::ModelSource::Local:
      return true;
    case domain::ModelSource::ModelScope:
      return !core::trim(model.ModelScopeID).empty();
    case domain::ModelSource::HuggingFace:
      break;
  }
  return !core::trim(model.HFRepo).empty();
}

ModelSpecs GuessModelSpecs(std::string_view text) {
  // The first rule that matches wins, so narrower names must stay above broader ones:
  // "minimax-m2.7" gives 600, while below the plain "minimax" rule it would give 456.
  std::string t = core::toLower(text);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
      if (has(t, p)) return true;
    }
    return false;
  };
  if (any({"minimax-m2.7", "minimax-text-01", "minimax-m2_7", "minimax-m2-7"})) return {32768, 600};
  if (has(t, "minimax")) return {32768, 456};
  if (any({"kimi-k2.7", "kimi-k2", "kimi"})) return {32768, 500};
  if (any({"glm-5.2", "glm-5"})) return {131072, 755.66};
  // Distilled R1 models are much smaller than R1 itself and fall through to the size in their
  // name: "deepseek-r1-distill-qwen-32b" ends at the pattern below with 32.
  if (any({"deepseek-v4", "deepseek-v3"}) || (has(t, "deepseek-r1") && !has(t, "distill"))) {
    return {131072, 671};
  }
  if (has(t, "deepseek-v2")) return {131072, 236};
  if (has(t, "glm-4") && !any({"9b", "glm-4-9b"})) return {128000, 200};
  if (has(t, "mistral-large")) return {32768, 123};
  if (has(t, "mistral-small")) return {32768, 22};
  if (has(t, "405b")) return {131072, 405};
  if (has(t, "110b")) return {32768, 110};
  if (any({"72b", "70b"})) return {32768, 70};
  // The number must not follow a letter, digit or dot, and no letter or digit may follow the "b".
  // So "qwen2.5-1.5b" gives 1.5, not 5, and "8bit" gives nothing.
  static const RE2 sizePattern(R"((?:^|[^a-z0-9\.])(\d+(?:\.\d+)?)\s*[bB](?:[^a-z0-9]|$))");
  std::string number;
  if (RE2::PartialMatch(t, sizePattern, &number)) {
    if (auto v = core::parseDouble(number); v && *v > 0) return {32768, *v};
  }
  return {32768, 7};
}

bool isKnownLargeModel(std::string_view text) {
  std::string t = core::toLower(text);
  // A name listed here makes correctSize replace the entry's own parameter count, even with a
  // lower one, so each needs a rule in GuessModelSpecs that gives its real size.
  for (std::string_view p : {"minimax", "kimi", "deepseek-v4", "deepseek-v3", "deepseek-v2",
                             "glm-5", "mistral-large", "405b"}) {
    if (has(t, p)) return true;
  }
  if (has(t, "deepseek-r1") && !has(t, "distill")) return true;
  return has(t, "glm-4") && !has(t, "9b");
}

}  // namespace korvanta::models
