// Where output goes when a caller gave no stream: writes succeed and are
// dropped, so code can write unconditionally instead of checking for null.
#pragma once

#include <ostream>
#include <streambuf>

namespace korvanta::core {

namespace null_stream_detail {
// Accepts every character and keeps none.
class DiscardBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
}  // namespace null_stream_detail

// A stream that discards everything, for an owner that keeps one as long as it
// needs it (a table whose closures outlive the thread that built it).
class NullStream : private null_stream_detail::DiscardBuffer, public std::ostream {
 public:
  NullStream() : std::ostream(static_cast<std::streambuf*>(this)) {}
  NullStream(const NullStream&) = delete;
  NullStream& operator=(const NullStream&) = delete;
};

// This thread's NullStream: each thread gets its own, so formatting state
// (width, flags) is never shared. Not to be kept beyond the calling thread.
std::ostream& nullStream();

}  // namespace korvanta::core
