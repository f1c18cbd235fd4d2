// What a DB handle owns: its connections and the gate its writers pass.
#pragma once

#include <mutex>
#include <string>

#include "store/pool.h"

namespace korvanta::store {

struct Handle {
  Handle(std::string uri, int maxOpen) : pool(std::move(uri), maxOpen) {}
  Pool pool;
  // SQLite admits one writer per file at a time. Writers of this process queue
  // here without limit (taken before a connection is borrowed, so waiting
  // writers hold none); the busy timeout then only has to absorb writers of
  // other processes. Without it, busy connections of one pool can starve a
  // writer past the timeout and lose its result to "database is locked".
  std::mutex writeMu;
};

}  // namespace korvanta::store
