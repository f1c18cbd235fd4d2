// Server-sent-event parsing for completion streams. Each event is decoded with
// a SAX pass that keeps only the fields we read, so a piece of text costs one
// scan of its payload and no document tree; the timestamp is taken right after
// the payload is decoded.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "bench/load/completion.h"
#include "core/escape.h"
#include "core/strings.h"

namespace korvanta::bench {
namespace {

using json = nlohmann::json;

// Limits the up-front reservation only; the piece vectors still grow past 65536 entries when a
// stream carries more.
constexpr size_t kReservedPieces = 1u << 16;

// Returns a view into its argument, so the result lives only as long as the bytes behind it.
// Dropping '\r' here is what lets lines ending in CRLF parse like lines ending in LF.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Pulls choices[].text, choices[].delta.content and usage out of one event.
class ChunkHandler final : public nlohmann::json_sax<json> {
 public:
  // What each open container is, kept as a stack. Everything under Skip is passed over: no key is
  // looked up there, so a "usage" nested in an unrelated object is not taken for the real one.
  enum class Frame : std::uint8_t { Root, Choices, Choice, Delta, Usage, Details, Skip };
  // The value expected next: key() sets it and the value that follows consumes it. Elements of the
  // choices array have no key, so they are recognised by the top of the stack instead.
  enum class Field : std::uint8_t {
    None,
    Choices,
    Usage,
    Text,
    Delta,
    Content,
    Prompt,
    Completion,
    Total,
    Details,
    Cached
  };

  // Clears per-event results but keeps the buffers' capacity for the next event. It leaves
  // parseError_ alone; decodeInto clears that itself.
  void reset() {
    stack_.clear();
    field_ = Field::None;
    text_.clear();
    choiceText_.clear();
    choiceContent_.clear();
    hasUsage_ = false;
    prompt_ = completion_ = total_ = cached_ = 0;
    detailsSeen_ = false;
    usageInvalid_ = false;
    typeError_.clear();
    rootNull_ = false;
  }

  // Usage counts beyond 2^53 are not token counts; they would only overflow
  // the sums made of them.
  static constexpr std::int64_t kMaxUsageCount = std::int64_t{1} << 53;

  // The usage block as reported, unless a count in it is not believable.
  bool usageValid() const { return hasUsage_ && !usageInvalid_ && cached_ <= prompt_; }

  // The event's text pieces, in order.
  std::string text_;
  // Set when "usage" holds an object; "usage": null leaves it false, so such an event reports no
  // counts.
  bool hasUsage_ = false;
  // Zero stands both for a count that was absent and for one reported as zero.
  std::int64_t prompt_ = 0, completion_ = 0, total_ = 0, cached_ = 0;
  // Set by the details object itself, even when it has no cached_tokens, so "reported as none"
  // differs from "not reported".
  bool detailsSeen_ = false;
  // A count that no server can mean (negative, fractional, beyond what a
  // double holds exactly): the whole usage block is then disregarded.
  bool usageInvalid_ = false;
  // Set by mismatch() when well-formed JSON has the wrong type in a field that is read; decodeInto
  // prefers it to parseError_.
  std::string typeError_;
  std::string parseError_;
  std::string scratch_;  // the event scanner's token buffer, kept between events

  // Null is accepted in every position, typed fields included: a null text or content adds
  // nothing, and an event that is just null decodes as an empty one.
  bool null() override {
    if (stack_.empty()) rootNull_ = true;
    field_ = Field::None;
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  // The parser reports negative integers here and the others as unsigned, so a negative usage
  // count reaches the range check in count().
  bool number_integer(number_integer_t v) override { return count(static_cast<std::int64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Checked before the cast, because an unsigned value above the signed range would turn
    // negative. A huge number outside the usage counts is skipped like any other scalar.
    if (v > static_cast<number_unsigned_t>(kMaxUsageCount)) {
      if (usageField()) return invalidUsage();
      return scalar("number");
    }
    return count(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!usageField()) return scalar("number");
    // A whole number written as a float is taken, so 12.0 counts as 12, while 12.5 discards the
    // usage block. The negated range test also catches NaN, and it has to pass before the cast,
    // which is undefined for a double out of range.
    if (!(v >= 0 && v <= static_cast<double>(kMaxUsageCount)) || v != std::floor(v)) {
      return invalidUsage();
    }
    return count(static_cast<std::int64_t>(v));
  }
  bool string(string_t& v) override {
    // Copied rather than moved: the lexer keeps its buffer for the next token.
    if (field_ == Field::Text) {
      // Assigned rather than appended, so a repeated key in one choice keeps its last value. The
      // text joins the event only when the choice closes.
      choiceText_.assign(v);
    } else if (field_ == Field::Content) {
      choiceContent_.assign(v);
    } else if (!untyped()) {
      // Reached by a string in a typed place, such as "prompt_tokens": "12" or a bare string
      // inside choices; the whole event then fails.
      return mismatch("string");
    }
    field_ = Field::None;
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary"); }

  // Decides what the new object is. The position inside choices is tested before the field, since
  // array elements carry no key. An object under an unread key becomes Skip, and one where a
  // string, count or array belongs is a type error.
  bool start_object(std::size_t) override {
    Frame f = Frame::Skip;
    if (stack_.empty()) {
      f = Frame::Root;
    } else if (stack_.back() == Frame::Choices) {
      f = Frame::Choice;
      // Without this, a choice that has no text would repeat the text of the choice before it.
      choiceText_.clear();
      choiceContent_.clear();
    } else if (field_ == Field::Usage) {
      f = Frame::Usage;
      hasUsage_ = true;
    } else if (field_ == Field::Delta) {
      f = Frame::Delta;
    } else if (field_ == Field::Details) {
      f = Frame::Details;
      detailsSeen_ = true;
    } else if (!untyped()) {
      return mismatch("object");
    }
    stack_.push_back(f);
    field_ = Field::None;
    return true;
  }
  bool end_object() override {
    // Only the end of the choice itself commits text, not the end of its delta. Text goes before
    // delta content whatever the key order: text "a" and content "b" add "ab".
    if (stack_.back() == Frame::Choice) {
      text_ += choiceText_;
      text_ += choiceContent_;
    }
    stack_.pop_back();
    field_ = Field::None;
    return true;
  }
  // An array is accepted as the value of choices or under a key that is not read. At the root,
  // directly inside choices, or in place of another typed value it fails the event.
  bool start_array(std::size_t) override {
    Frame f = Frame::Skip;
    if (stack_.empty()) return mismatch("array");
    if (field_ == Field::Choices) {
      f = Frame::Choices;
    } else if (stack_.back() == Frame::Choices || !untyped()) {
      return mismatch("array");
    }
    stack_.push_back(f);
    field_ = Field::None;
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    field_ = Field::None;
    return true;
  }
  // Looks a key up only in the frame it belongs to. An unknown key leaves the field at None, which
  // makes the value after it untyped and therefore skipped.
  bool key(string_t& k) override {
    field_ = Field::None;
    switch (stack_.back()) {
      case Frame::Root:
        if (k == "choices") field_ = Field::Choices;
        if (k == "usage") field_ = Field::Usage;
        break;
      case Frame::Choice:
        if (k == "text") field_ = Field::Text;
        if (k == "delta") field_ = Field::Delta;
        break;
      case Frame::Delta:
        if (k == "content") field_ = Field::Content;
        break;
      case Frame::Usage:
        if (k == "prompt_tokens") field_ = Field::Prompt;
        if (k == "completion_tokens") field_ = Field::Completion;
        if (k == "total_tokens") field_ = Field::Total;
        if (k == "prompt_tokens_details") field_ = Field::Details;
        break;
      case Frame::Details:
        if (k == "cached_tokens") field_ = Field::Cached;
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    parseError_ = ex.what();
    return false;
  }

  bool rootIsNull() const { return rootNull_; }

 private:
  // A value where no typed field is expected.
  bool untyped() const {
    return field_ == Field::None && (stack_.empty() || stack_.back() != Frame::Choices);
  }
  // Takes a value nobody reads. It has to sit inside a container: a bare true or number as the
  // whole event is a type error.
  bool scalar(const char* what) {
    if (!untyped()) return mismatch(what);
    if (stack_.empty()) return mismatch(what);
    field_ = Field::None;
    return true;
  }
  bool usageField() const {
    return field_ == Field::Prompt || field_ == Field::Completion || field_ == Field::Total ||
           field_ == Field::Cached;
  }
  // Returns true so that parsing goes on: the event keeps its text and loses only its usage
  // counts.
  bool invalidUsage() {
    usageInvalid_ = true;
    field_ = Field::None;
    return true;
  }
  // Stores an integer in the usage field that is waiting for it. Other numbers, such as a choice's
  // index, pass through the default case, which still rejects a number where text, an object or an
  // array belongs.
  bool count(std::int64_t v) {
    if (usageField() && (v < 0 || v > kMaxUsageCount)) return invalidUsage();
    switch (field_) {
      case Field::Prompt:
        prompt_ = v;
        break;
      case Field::Completion:
        completion_ = v;
        break;
      case Field::Total:
        total_ = v;
        break;
      case Field::Cached:
        cached_ = v;
        break;
      default:
        if (!untyped() || stack_.empty()) return mismatch("number");
    }
    field_ = Field::None;
    return true;
  }
  // The false return makes either parser stop at once, so the first type error is the one
  // reported.
  bool mismatch(const char* what) {
    typeError_ = fmt::format("cannot decode JSON {} into completion chunk field", what);
    return false;
  }

  std::vector<Frame> stack_;
  Field field_ = Field::None;
  std::string choiceText_;
  std::string choiceContent_;
  bool rootNull_ = false;
};

// A strict scanner for the usual shape of stream events (ASCII text, integer
// counts, shallow nesting). It feeds the handler the same calls the library
// parser would, without the parser's per-call buffers, which are most of an
// event's cost. Whatever it does not take on (non-ASCII bytes, fractions,
// surrogate escapes, deep nesting, malformed input, a rejected value) answers
// false, and the library parser then decides and words any error.
class EventScanner {
 public:
  // Holds references to the handler and its scratch buffer, so both must outlive the scanner.
  EventScanner(ChunkHandler& h, std::string& scratch) : h_(h), buf_(scratch) {}

  // True only when one value fills the whole payload apart from white space. On false the handler
  // may have been fed part of the event, so the caller must reset it before parsing again.
  bool run(std::string_view s) {
    p_ = s.data();
    end_ = p_ + s.size();
    space();
    if (!value(0)) return false;
    space();
    return p_ == end_;
  }

 private:
  // The size the library parser passes for text input, where the element count is not known in
  // advance.
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
  // Bounds the recursion of value(), object() and array(), and with it the stack used on server
  // input. The outermost container has depth 1, so 32 nested levels are scanned and a 33rd goes to
  // the library.
  static constexpr int kMaxDepth = 32;
  // Bytes that stand for themselves inside a string token.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
  }();

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The token is read in full before the handler hears of it, and a false from either ends the
  // scan. Any unexpected byte lands in number(), which refuses it for having no digits.
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return text() && h_.string(buf_);
      case 't':
        return literal("true") && h_.boolean(true);
      case 'f':
        return literal("false") && h_.boolean(false);
      case 'n':
        return literal("null") && h_.null();
      default:
        return number();
    }
  }

  // Enters with p_ on the opening brace. The empty object is handled apart because the loop
  // insists on a key, which is also how a trailing comma as in {"a":1,} gets refused.
  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (!h_.start_object(kUnknownSize)) return false;
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return h_.end_object();
    }
    for (;;) {
      space();
      // The key is handed over in the shared buffer, which the following value may overwrite, so
      // the handler has to act on it at once.
      if (p_ == end_ || *p_ != '"' || !text() || !h_.key(buf_)) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      if (!value(depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return h_.end_object();
    }
  }

  // Same shape as object(). After a trailing comma value() meets the closing bracket and fails, so
  // [1,] is refused.
  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (!h_.start_array(kUnknownSize)) return false;
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return h_.end_array();
    }
    for (;;) {
      space();
      if (!value(depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return h_.end_array();
    }
  }

  bool literal(std::string_view word) {
    // The length is tested first so that the comparison cannot read past the end of the payload.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string token into buf_; p_ is on its opening quote.
  bool text() {
    ++p_;
    buf_.clear();
    for (;;) {
      const char* run = p_;
      const char* q = p_;  // a local, so the scan stays in registers
      while (q != end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
      p_ = q;
      // A run of plain bytes is appended in one go; only the byte that ended it needs a decision.
      buf_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      // What stopped the run is neither a quote nor a backslash here, so it is a raw control
      // character or a non-ASCII byte, or the payload ends right after the backslash.
      if (c != '\\' || p_ == end_) return false;
      switch (*p_++) {
        case '"':
          buf_ += '"';
          break;
        case '\\':
          buf_ += '\\';
          break;
        case '/':
          buf_ += '/';
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          int cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex(*p_++);
            if (d < 0) return false;
            cp = cp * 16 + d;
          }
          // Half of a surrogate pair is no character by itself; joining pairs is left to the
          // library.
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          if (cp < 0x80) {
            buf_ += static_cast<char>(cp);
          } else if (cp < 0x800) {
            buf_ += static_cast<char>(0xC0 | (cp >> 6));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            buf_ += static_cast<char>(0xE0 | (cp >> 12));
            buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // Integers of up to 18 digits and plain decimal fractions; longer integers
  // are left to the library, which turns them into floating point.
  bool number() {
    const char* begin = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* first = p_;
    // May wrap on a very long run of digits, but such a run is refused below before the value is
    // used.
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    const auto digits = p_ - first;
    // Refuses a lone minus sign and leading zeros such as 01. Eighteen digits stay below 2^63, so
    // the cast and the negation that follow cannot overflow.
    if (digits == 0 || digits > 18 || (*first == '0' && digits > 1)) return false;
    if (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) {
      if (negative) return h_.number_integer(-static_cast<std::int64_t>(v));
      return h_.number_unsigned(v);
    }
    if (*p_ == '.') {
      ++p_;
      if (!digitsRun()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digitsRun()) return false;
    }
    // Reparses the whole token from its sign, since v holds only the integer part. A value out of
    // range for a double, such as 1e999, answers false and goes to the library.
    double d = 0;
    const auto [ptr, ec] = std::from_chars(begin, p_, d);
    if (ec != std::errc() || ptr != p_) return false;
    buf_.assign(begin, p_);
    return h_.number_float(d, buf_);
  }

  // Requires at least one digit, so "1." and "1e" are refused as JSON demands.
  bool digitsRun() {
    const char* first = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != first;
  }

  ChunkHandler& h_;
  std::string& buf_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// Tries the quick scanner first, then lets the library parse the same payload from its beginning.
// The second reset matters: without it, text the scanner had already delivered would appear twice.
core::Status decodeInto(ChunkHandler& h, std::string_view payload) {
  h.reset();
  h.parseError_.clear();
  if (EventScanner(h, h.scratch_).run(payload)) return {};
  h.reset();
  bool ok = false;
  try {
    ok = json::sax_parse(payload.begin(), payload.end(), &h, json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    h.parseError_ = ex.what();
  }
  if (!ok) {
    // The parser quotes the bytes it stopped at, and they are the server's.
    const std::string& why = !h.typeError_.empty() ? h.typeError_ : h.parseError_;
    return core::fail(core::errorf("decode completion chunk: {}", core::escapeControl(why)));
  }
  return {};
}

// Output tokens of a usage block, or 0 when it gives none.
std::int64_t usageOutput(const ChunkHandler& h) {
  // An explicit completion count wins; otherwise output is total minus prompt, so a total of 30
  // with a prompt of 12 gives 18. Without a prompt count the total is not used, since it could
  // include the prompt.
  if (h.completion_ > 0) return h.completion_;
  if (h.prompt_ > 0 && h.prompt_ < h.total_) return h.total_ - h.prompt_;
  return 0;
}

}  // namespace

core::Result<DecodedCompletionChunk> decodeCompletionChunk(std::string_view payload) {
  ChunkHandler h;
  if (auto st = decodeInto(h, payload); !st) return core::fail(st.error());
  DecodedCompletionChunk d;
  d.HasText = !h.text_.empty();
  d.Text = std::move(h.text_);
  // When the usage block is absent or not believable, the counts keep their zero defaults while
  // the text is still returned.
  if (h.usageValid()) {
    d.PromptTokens = h.prompt_;
    d.CachedTokens = h.cached_;
    d.CachedReported = h.detailsSeen_;
    d.OutputTokens = usageOutput(h);
  }
  return d;
}

// Everything a stream remembers between feeds. The stream owns it through a pointer, so a
// moved-from stream has no state and must not be used, only destroyed or assigned to.
struct CompletionStream::State {
  CompletionClock::time_point start;
  completionSample sample;
  ChunkHandler handler;
  // The start of a line whose line break has not arrived yet; feed() keeps it within kMaxLine.
  std::string pending;
  CompletionClock::time_point lastPiece{};
  // Taken when "[DONE]" is read, so the latency leaves out the time the server then takes to close
  // the connection.
  CompletionClock::time_point doneAt{};
  bool done = false;
  std::optional<core::Error> err;
  // Bounds tied to the request's max_tokens (none when it is not known): a
  // server that streams text past them without end fails the request
  // instead of growing it without limit.
  int maxTokens = 0;
  size_t maxPieces = 0;
  size_t maxTextBytes = 0;
  size_t maxLines = 0;
  size_t maxWireBytes = 0;
  size_t lines = 0;
  size_t wireBytes = 0;

  // Handles one line without its line break. False is returned only with err set, which feed() and
  // end() rely on.
  bool line(std::string_view raw) {
    if (maxLines > 0 && ++lines > maxLines) {
      err = core::errorf("read completion stream: more than {} lines for max_tokens {}", maxLines,
                         maxTokens);
      return false;
    }
    std::string_view l = trimSpace(raw);
    // Blank lines and other event fields are ignored, after having been counted above. Each data
    // line is decoded as an event of its own; consecutive ones are not joined.
    if (l.empty() || !l.starts_with("data:")) return true;
    std::string_view payload = trimSpace(l.substr(5));
    if (payload == "[DONE]") {
      done = true;
      doneAt = CompletionClock::now();
      return true;
    }
    if (auto st = decodeInto(handler, payload); !st) {
      err = st.error();
      return false;
    }
    if (!handler.text_.empty()) {
      // Both limits are tested before anything is stored, so the sample never exceeds them. A
      // piece is one event with text, however many choices contributed to it.
      if (maxPieces > 0 && sample.ChunkTimes.size() >= maxPieces) {
        err = core::errorf("read completion stream: more than {} pieces of text for max_tokens {}",
                           maxPieces, maxTokens);
        return false;
      }
      if (maxTextBytes > 0 && sample.Text.size() + handler.text_.size() > maxTextBytes) {
        err = core::errorf("read completion stream: more than {} bytes of text for max_tokens {}",
                           maxTextBytes, maxTokens);
        return false;
      }
      // One reading serves the arrival time, the time to first token and the gap. Pieces at 100,
      // 130 and 150 ms after the start give a TTFT of 100 ms and gaps of 30 and 20 ms.
      const auto t = CompletionClock::now();
      sample.Text += handler.text_;
      sample.ChunkTimes.push_back(t);
      if (sample.TTFT.count() == 0) {
        sample.TTFT = t - start;
      } else {
        sample.ChunkLatencies.push_back(t - lastPiece);
      }
      lastPiece = t;
    }
    // Counts replace earlier ones instead of adding up: completion counts of 5 and then 9 leave 9.
    // Only positive counts replace, so a later event with zeros does not wipe what was reported.
    if (handler.usageValid()) {
      if (handler.prompt_ > 0) sample.InputTokens = handler.prompt_;
      if (handler.cached_ > 0) sample.CachedPromptTokens = handler.cached_;
      if (handler.detailsSeen_) sample.CachedTokensObserved = true;
      if (auto out = usageOutput(handler); out > 0) sample.OutputTokens = out;
    }
    return true;
  }
};

CompletionStream::CompletionStream(CompletionClock::time_point start, int expectedPieces)
    : s_(std::make_unique<State>()) {
  s_->start = start;
  // For 100 tokens this allows 416 pieces, 1664 lines, 1074176 bytes of text and 2506752 bytes in
  // all. With zero or a negative number the limits stay 0, which switches them off.
  if (expectedPieces > 0) {
    s_->maxTokens = expectedPieces;
    s_->maxPieces = kPiecesPerToken * static_cast<size_t>(expectedPieces) + kSlackPieces;
    s_->maxTextBytes = kTextBytesPerToken * static_cast<size_t>(expectedPieces) + kMaxLine;
    s_->maxLines = kLinesPerPiece * s_->maxPieces;
    s_->maxWireBytes = kWireBytesPerToken * static_cast<size_t>(expectedPieces) + 2 * kMaxLine;
    // Room for a usual answer up front; a huge max_tokens is no reason to
    // take gigabytes before the first piece.
    const auto n = std::min<size_t>(static_cast<size_t>(expectedPieces) + 1, kReservedPieces);
    s_->sample.ChunkTimes.reserve(n);
    s_->sample.ChunkLatencies.reserve(n);
  }
}
// Defined here rather than in the header because destroying or moving the pointer's target needs
// the complete State type.
CompletionStream::~CompletionStream() = default;
CompletionStream::CompletionStream(CompletionStream&&) noexcept = default;
CompletionStream& CompletionStream::operator=(CompletionStream&&) noexcept = default;

bool CompletionStream::done() const { return s_->done; }
const std::optional<core::Error>& CompletionStream::error() const { return s_->err; }

// Cuts the bytes into lines, wherever the network happened to split them. A line that lies whole
// in one call is parsed in place; only a line spread over calls is copied into pending. True means
// no failure so far, not that an event was completed.
bool CompletionStream::feed(std::string_view bytes) {
  State& s = *s_;
  if (s.err) return false;
  if (s.done) return true;
  s.wireBytes += bytes.size();
  // Tested before any parsing, so a call that crosses the limit is refused whole, including
  // complete lines at its front.
  if (s.maxWireBytes > 0 && s.wireBytes > s.maxWireBytes) {
    s.err = core::errorf("read completion stream: more than {} bytes for max_tokens {}",
                         s.maxWireBytes, s.maxTokens);
    return false;
  }
  while (!bytes.empty() && !s.done) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Tested before the append, so a server that never sends a line break cannot grow the buffer
      // past the limit.
      if (s.pending.size() + bytes.size() > kMaxLine) {
        s.err = core::Error("read completion stream: line longer than 1 MiB");
        return false;
      }
      s.pending.append(bytes);
      return true;
    }
    bool ok;
    if (s.pending.empty()) {
      if (nl > kMaxLine) {
        s.err = core::Error("read completion stream: line longer than 1 MiB");
        return false;
      }
      ok = s.line(bytes.substr(0, nl));
    } else {
      if (s.pending.size() + nl > kMaxLine) {
        s.err = core::Error("read completion stream: line longer than 1 MiB");
        return false;
      }
      s.pending.append(bytes.substr(0, nl));
      ok = s.line(s.pending);
      s.pending.clear();
    }
    if (!ok) return false;
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

// Moves the sample out, so it may be called once per stream.
core::Result<completionSample> CompletionStream::end() {
  State& s = *s_;
  if (s.err) return core::fail(*s.err);
  if (!s.done && !s.pending.empty()) {
    // A last event without a line break still counts.
    std::string last = std::move(s.pending);
    s.pending.clear();
    if (!s.line(last)) return core::fail(*s.err);
  }
  const auto endAt = s.done ? s.doneAt : CompletionClock::now();
  s.sample.Latency = endAt - s.start;
  completionSample& out = s.sample;
  // More output than the request allowed, or output without a word of text:
  // the usage block came from somewhere other than this stream, and none of
  // its counts is taken.
  const bool aboveLimit =
      s.maxTokens > 0 &&
      out.OutputTokens > static_cast<std::int64_t>(s.maxTokens) + std::int64_t{kSlackPieces};
  // With max_tokens 100, a count of 116 is still accepted and 117 is not. Zeroing the counts is
  // what later makes finishCompletionSample estimate them.
  if (aboveLimit || (out.OutputTokens > 0 && out.ChunkTimes.empty())) {
    out.InputTokens = 0;
    out.CachedPromptTokens = 0;
    out.CachedTokensObserved = false;
    out.OutputTokens = 0;
    out.UsageDisregarded = true;
  }
  return std::move(out);
}

core::Result<completionSample> CompletionStream::finish(std::string_view prompt,
                                                        CompletionProtocol protocol,
                                                        bool multimodal) {
  const auto start = s_->start;
  // end() has to come first: it settles the latency and drops contradicted counts, and the step
  // after it builds on both.
  auto r = end();
  if (!r) return r;
  if (auto st = finishCompletionSample(*r, start, prompt, protocol, multimodal); !st) {
    return core::fail(st.error());
  }
  return r;
}

core::Status finishCompletionSample(completionSample& out, CompletionClock::time_point start,
                                    std::string_view prompt, CompletionProtocol protocol,
                                    bool multimodal) {
  if (out.InputTokens <= 0) {
    out.InputTokens = static_cast<std::int64_t>(core::fields(prompt).size());
    out.InputEstimated = true;
  }
  // Falls back to one token per event with text, so a server that packs several tokens into an
  // event is counted low.
  if (out.OutputTokens <= 0) {
    out.OutputTokens = static_cast<std::int64_t>(out.ChunkTimes.size());
    out.OutputEstimated = true;
  }
  // Tested after the estimate, so it fails only when there is neither a reported count nor a piece
  // of text.
  if (out.OutputTokens == 0) return core::fail(ErrNoOutputTokens());
  // Without a measured first piece, the whole latency stands in for the time to first token.
  if (out.TTFT.count() == 0) out.TTFT = out.Latency;
  out.StartedAt = start;
  // Derived from the latency rather than read from the clock, so the two time points and Latency
  // always agree.
  out.FinishedAt = start + out.Latency;
  out.Protocol = protocol;
  out.Multimodal = multimodal;
  return {};
}

core::Result<completionSample> readStreamingCompletion(std::string_view body,
                                                       CompletionClock::time_point start) {
  // No max_tokens is given, so only the line length is limited. The result comes from end(), so
  // missing counts stay zero and a body without output is not an error here.
  CompletionStream stream(start);
  if (!stream.feed(body)) return core::fail(*stream.error());
  return stream.end();
}

}  // namespace korvanta::bench
