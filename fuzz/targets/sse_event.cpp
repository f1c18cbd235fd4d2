// The completion stream reader: server-sent-event lines split anywhere, JSON
// events of any shape, usage counts of any size, floods of lines without
// text. The first byte chooses the request's max_tokens and where the body is
// split between two reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench/load/completion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanta::bench;
  if (size == 0) return 0;
  const int maxTokens = data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = body.empty() ? 0 : (data[0] * 131u) % body.size();

  CompletionStream stream(CompletionClock::now(), maxTokens);
  if (stream.feed(body.substr(0, cut)) && stream.feed(body.substr(cut))) {
    auto s = stream.finish("one two three", CompletionProtocol::Chat, false);
    if (s && s->InputTokens < 0) __builtin_trap();
    // A reported output count is believed only within max_tokens and its
    // slack, and only with text.
    if (s && !s->OutputEstimated &&
        (s->Text.empty() ||
         (maxTokens > 0 && s->OutputTokens > maxTokens + std::int64_t{CompletionStream::kSlackPieces})))
      __builtin_trap();
  }
  auto chunk = decodeCompletionChunk(body);
  if (chunk && (chunk->PromptTokens < 0 || chunk->OutputTokens < 0)) __builtin_trap();
  return 0;
}
