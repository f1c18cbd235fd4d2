// Server-sent-event parsing for completion streams. Each event is decoded with
// a SAX pass that keeps only the fields we read, so a piece of text costs one
// scan of its payload and no document tree; the timestamp is taken right after
// the payload is decoded.
#include <nlohmann/json.hpp>

#include "bench/completion.h"
#include "core/strings.h"

namespace korvanta::bench {
namespace {

using json = nlohmann::json;

// Returns a view into the caller's bytes, so nothing is copied. Dropping '\r' also handles CRLF
// line ends, since feed cuts only at '\n'.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Pulls choices[].text, choices[].delta.content and usage out of one event.
class chunkHandler : public nlohmann::json_sax<json> {
 public:
  // stack_ holds one Frame for each open object or array, and field_ names the typed value
  // expected next: a key sets it and the value that follows clears it. Skip marks a container that
  // is parsed but dropped; keys inside it select no field, so a "usage" nested in an unread object
  // has no effect.
  enum class Frame : std::uint8_t { Root, Choices, Choice, Delta, Usage, Details, Skip };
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

  // Runs before each event so that usage counts or text of the previous one cannot carry over when
  // a handler is reused.
  void reset() {
    stack_.clear();
    field_ = Field::None;
    text_.clear();
    choiceText_.clear();
    choiceContent_.clear();
    hasUsage_ = false;
    prompt_ = completion_ = total_ = cached_ = 0;
    detailsSeen_ = false;
    typeError_.clear();
    rootNull_ = false;
  }

  // The event's text pieces, in order.
  std::string text_;
  // Set only when usage is an object; "usage": null leaves it false.
  bool hasUsage_ = false;
  std::int64_t prompt_ = 0, completion_ = 0, total_ = 0, cached_ = 0;
  // Kept apart from cached_ so that a reported count of 0 differs from no report at all.
  bool detailsSeen_ = false;
  std::string typeError_;
  std::string parseError_;

  // Null is accepted in place of a typed value and leaves the default, so
  // {"delta":{"content":null}} adds no text.
  bool null() override {
    if (stack_.empty()) rootNull_ = true;
    field_ = Field::None;
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t v) override { return count(static_cast<std::int64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // A value above INT64_MAX does not fit the counters: it fails the event in a typed field and
    // is ignored in an unread one.
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar("number");
    return count(static_cast<std::int64_t>(v));
  }
  // Token counts must be integers: "prompt_tokens": 12.0 fails the event, while a float in an
  // unread field is skipped.
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool string(string_t& v) override {
    // Copied rather than moved: the lexer keeps its buffer for the next token.
    if (field_ == Field::Text) {
      choiceText_.assign(v);
    } else if (field_ == Field::Content) {
      choiceContent_.assign(v);
    } else if (!untyped()) {
      return mismatch("string");
    }
    field_ = Field::None;
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override {
    Frame f = Frame::Skip;
    if (stack_.empty()) {
      f = Frame::Root;
    } else if (stack_.back() == Frame::Choices) {
      f = Frame::Choice;
      // Cleared for each choice, or a choice without text would repeat the text of the one before
      // it.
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
    // Text is added when the choice closes, so key order does not matter and a repeated key
    // replaces its earlier value. {"delta":{"content":"b"},"text":"a"} yields "ab".
    if (stack_.back() == Frame::Choice) {
      text_ += choiceText_;
      text_ += choiceContent_;
    }
    stack_.pop_back();
    field_ = Field::None;
    return true;
  }
  bool start_array(std::size_t) override {
    Frame f = Frame::Skip;
    // The root has to be an object or null; arrays fail here and scalars fail in scalar() and
    // string().
    if (stack_.empty()) return mismatch("array");
    if (field_ == Field::Choices) {
      f = Frame::Choices;
    } else if (stack_.back() == Frame::Choices || !untyped()) {
      // Refuses an array directly inside choices, or one where a typed field wants something else,
      // as in "usage": [].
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
  bool key(string_t& k) override {
    // Cleared first, so an unknown key turns its value into an untyped one that is skipped.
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
    // Elements of choices follow no key, so field_ is None there; the stack test is what makes
    // "choices": [1] an error instead of an ignored value.
    return field_ == Field::None && (stack_.empty() || stack_.back() != Frame::Choices);
  }
  bool scalar(const char* what) {
    if (!untyped()) return mismatch(what);
    if (stack_.empty()) return mismatch(what);
    field_ = Field::None;
    return true;
  }
  bool count(std::int64_t v) {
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
        // A number reaches this point for a field that is not a counter, such as "text": 5, which
        // fails, or for an unread key, which is dropped.
        if (!untyped() || stack_.empty()) return mismatch("number");
    }
    field_ = Field::None;
    return true;
  }
  // Returning false from a handler call makes the parser stop, and the message kept here tells
  // decodeInto why.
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

core::Status decodeInto(chunkHandler& h, std::string_view payload) {
  h.reset();
  // reset() leaves parseError_ alone, so it is cleared separately here.
  h.parseError_.clear();
  bool ok = false;
  try {
    // The last argument asks for strict parsing: extra content after the JSON value fails the
    // event.
    ok = json::sax_parse(payload.begin(), payload.end(), &h, json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    h.parseError_ = ex.what();
  }
  if (!ok) {
    // A type mismatch stops the parser without a call to parse_error, so typeError_ is looked at
    // first.
    const std::string& why = !h.typeError_.empty() ? h.typeError_ : h.parseError_;
    return core::fail(core::errorf("decode completion chunk: {}", why));
  }
  return {};
}

// Output tokens of a usage block, or 0 when it gives none.
std::int64_t usageOutput(const chunkHandler& h) {
  // An explicit completion count wins; otherwise it is derived from the other two. With prompt 10
  // and total 25 the result is 15; with total 10 or less it is 0, never negative.
  if (h.completion_ > 0) return h.completion_;
  if (h.prompt_ > 0 && h.prompt_ < h.total_) return h.total_ - h.prompt_;
  return 0;
}

}  // namespace

core::Result<decodedCompletionChunk> decodeCompletionChunk(std::string_view payload) {
  chunkHandler h;
  if (auto st = decodeInto(h, payload); !st) return core::fail(st.error());
  decodedCompletionChunk d;
  // Has to be read before the next line moves text_ away.
  d.HasText = !h.text_.empty();
  d.Text = std::move(h.text_);
  if (h.hasUsage_) {
    d.PromptTokens = h.prompt_;
    d.CachedTokens = h.cached_;
    d.CachedReported = h.detailsSeen_;
    d.OutputTokens = usageOutput(h);
  }
  return d;
}

// Everything one stream gathers between construction and end(). err is set whenever line() returns
// false, which feed() and end() rely on when they report the failure.
struct completionStream::State {
  completionClock::time_point start;
  completionSample sample;
  chunkHandler handler;
  std::string pending;
  completionClock::time_point lastPiece{};
  completionClock::time_point doneAt{};
  bool done = false;
  std::optional<core::Error> err;

  bool line(std::string_view raw) {
    std::string_view l = trimSpace(raw);
    // Blank separators, comments and other event fields such as "event:" are skipped without
    // error.
    if (l.empty() || !l.starts_with("data:")) return true;
    std::string_view payload = trimSpace(l.substr(5));
    if (payload == "[DONE]") {
      done = true;
      // The end is stamped here, so time spent before end() is called does not count towards the
      // latency.
      doneAt = completionClock::now();
      return true;
    }
    if (auto st = decodeInto(handler, payload); !st) {
      err = st.error();
      return false;
    }
    // Only events with text are timed; role-only or usage-only events leave the timings alone.
    // Pieces at 100, 130 and 170 ms after start give a TTFT of 100 ms and chunk latencies of 30
    // and 40 ms.
    if (!handler.text_.empty()) {
      const auto t = completionClock::now();
      sample.Text += handler.text_;
      sample.ChunkTimes.push_back(t);
      // A zero TTFT means that no piece has been seen yet.
      if (sample.TTFT.count() == 0) {
        sample.TTFT = t - start;
      } else {
        sample.ChunkLatencies.push_back(t - lastPiece);
      }
      lastPiece = t;
    }
    if (handler.hasUsage_) {
      // Only positive counts overwrite, so a later usage block updates the sample but its zeros do
      // not erase earlier numbers.
      if (handler.prompt_ > 0) sample.InputTokens = handler.prompt_;
      if (handler.cached_ > 0) sample.CachedPromptTokens = handler.cached_;
      if (handler.detailsSeen_) sample.CachedTokensObserved = true;
      if (auto out = usageOutput(handler); out > 0) sample.OutputTokens = out;
    }
    return true;
  }
};

completionStream::completionStream(completionClock::time_point start, int expectedPieces)
    : s_(std::make_unique<State>()) {
  s_->start = start;
  // The expected count is only a reservation hint that avoids regrowth while pieces are being
  // timed; more pieces still fit.
  if (expectedPieces > 0) {
    const auto n = static_cast<size_t>(expectedPieces) + 1;
    s_->sample.ChunkTimes.reserve(n);
    s_->sample.ChunkLatencies.reserve(n);
  }
}
// The destructor and moves are defined here, where State is complete, as unique_ptr needs. A
// moved-from stream has no State and may only be destroyed or assigned to.
completionStream::~completionStream() = default;
completionStream::completionStream(completionStream&&) noexcept = default;
completionStream& completionStream::operator=(completionStream&&) noexcept = default;

bool completionStream::done() const { return s_->done; }
const std::optional<core::Error>& completionStream::error() const { return s_->err; }

// Accepts bytes cut at arbitrary points: complete lines are parsed straight from the input, and an
// unfinished tail waits in pending for the next call. Errors stick, so later calls keep returning
// false. Once [DONE] is seen, further bytes are ignored and the result is true.
bool completionStream::feed(std::string_view bytes) {
  State& s = *s_;
  if (s.err) return false;
  while (!bytes.empty() && !s.done) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so pending never grows beyond kMaxLine even if no line break
      // arrives.
      if (s.pending.size() + bytes.size() > kMaxLine) {
        s.err = core::Error("read completion stream: line longer than 1 MiB");
        return false;
      }
      if (s.pending.capacity() == 0) s.pending.reserve(64 * 1024);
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
      // Cleared only after line() returns, because the payload it parses is a view into pending.
      s.pending.clear();
    }
    if (!ok) return false;
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

// Call it once, after the last feed: the sample is moved out of the state.
core::Result<completionSample> completionStream::end() {
  State& s = *s_;
  if (s.err) return core::fail(*s.err);
  if (!s.done && !s.pending.empty()) {
    // A last event without a line break still counts.
    std::string last = std::move(s.pending);
    s.pending.clear();
    if (!s.line(last)) return core::fail(*s.err);
  }
  // Without a [DONE] marker the stream counts as ended at this call.
  const auto endAt = s.done ? s.doneAt : completionClock::now();
  s.sample.Latency = endAt - s.start;
  return std::move(s.sample);
}

core::Result<completionSample> completionStream::finish(std::string_view prompt,
                                                        completionProtocol protocol,
                                                        bool multimodal) {
  const auto start = s_->start;
  auto r = end();
  if (!r) return r;
  if (auto st = finishCompletionSample(*r, start, prompt, protocol, multimodal); !st) {
    return core::fail(st.error());
  }
  return r;
}

// Fills the gaps the server left and marks them as estimates. It relies on out.Latency being set
// already.
core::Status finishCompletionSample(completionSample& out, completionClock::time_point start,
                                    std::string_view prompt, completionProtocol protocol,
                                    bool multimodal) {
  if (out.InputTokens <= 0) {
    out.InputTokens = static_cast<std::int64_t>(core::fields(prompt).size());
    out.InputEstimated = true;
  }
  if (out.OutputTokens <= 0) {
    // Falls back to one token per timed text event: 40 events count as 40 tokens, however much
    // text each carried.
    out.OutputTokens = static_cast<std::int64_t>(out.ChunkTimes.size());
    out.OutputEstimated = true;
  }
  if (out.OutputTokens == 0) return core::fail(ErrNoOutputTokens());
  // Reached when usage reports output but no text piece was timed; the whole latency then stands
  // in for the first token.
  if (out.TTFT.count() == 0) out.TTFT = out.Latency;
  out.StartedAt = start;
  out.FinishedAt = start + out.Latency;
  out.Protocol = protocol;
  out.Multimodal = multimodal;
  return {};
}

core::Result<completionSample> readStreamingCompletion(std::string_view body,
                                                       completionClock::time_point start) {
  completionStream stream(start);
  // Each path on which feed returns false has set the error, so the dereference holds.
  if (!stream.feed(body)) return core::fail(*stream.error());
  return stream.end();
}

}  // namespace korvanta::bench
