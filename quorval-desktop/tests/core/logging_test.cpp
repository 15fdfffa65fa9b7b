#include "core/logging.h"

#include <gtest/gtest.h>

namespace quorval::core {

TEST(Logging, OneLoggerPerTargetAtInfo) {
  auto a = logger("quorval_desktop_lib::test");
  auto b = logger("quorval_desktop_lib::test");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->level(), spdlog::level::info);
  EXPECT_NE(logger("quorval_desktop_lib::other").get(), a.get());
}

}  // namespace quorval::core
