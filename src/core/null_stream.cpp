#include "core/null_stream.h"

#include <streambuf>

namespace korvanta::core {

namespace {

class DiscardBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

std::ostream& nullStream() {
  thread_local DiscardBuffer buf;
  thread_local std::ostream out(&buf);
  return out;
}

}  // namespace korvanta::core
