// Opening the store in a test: a failure is reported where it happened.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "store/store.h"

namespace korvanta::store::storetest {

inline const core::Context bg = core::Context::background();

inline DB mustOpen(const std::string& path, const OpenOptions& opts = {}) {
  auto db = DB::Open(bg, path, opts);
  EXPECT_TRUE(db) << db.error().message();
  return std::move(*db);
}

}  // namespace korvanta::store::storetest
