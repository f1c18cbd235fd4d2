// What the hub tests share: a context that never ends and a JSON answer.
#pragma once

#include <string>

#include "core/context.h"
#include "support/fake_service.h"

namespace korvanta::models::hubtest {

inline const core::Context bg = core::Context::background();

inline void reply(testing::HttpResponse& res, const std::string& json) {
  res.setContent(json, "application/json");
}

}  // namespace korvanta::models::hubtest
