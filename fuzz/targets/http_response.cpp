// The HTTP/1.1 response reader: status lines, headers, interim answers,
// chunked, length-delimited and close-delimited bodies, fed in two reads split
// where the first byte says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/http_wire.h"

namespace {

struct Sink final : korvanta::core::http::ResponseSink {
  std::size_t body = 0;
  bool onStatus(int code, std::string_view) override { return code >= 200 && code <= 999; }
  bool onBody(std::string_view bytes) override {
    body += bytes.size();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvanta::core::http::ResponseReader;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : (data[0] * 257u) % in.size();
  ResponseReader reader;
  Sink sink;
  auto p = reader.feed(in.substr(0, cut), sink);
  if (p.consumed > cut) __builtin_trap();
  if (p.state == ResponseReader::State::More) {
    auto q = reader.feed(in.substr(cut), sink);
    if (q.consumed > in.size() - cut) __builtin_trap();
    if (q.state == ResponseReader::State::More) reader.eof(sink);
  }
  if (sink.body > in.size()) __builtin_trap();
  return 0;
}
