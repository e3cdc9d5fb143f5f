#include "lib/window_state.hpp"

#include <gtest/gtest.h>

namespace pelmoran::window_state {
namespace {

TEST(WindowState, RoundTripAndForgivingRead) {
  States states;
  states["vault"] = Geometry{1300, 900, 10, 20, true};
  states["setup"] = Geometry{520, 420, std::nullopt, std::nullopt, false};
  EXPECT_EQ(decode(encode(states)), states);

  // Whatever the file holds, a window never gets a size it cannot have.
  const auto partial = decode(
      R"({"vault":{"width":0,"height":5},"setup":{"width":10,"height":20,"x":"1","y":2},"x":[]})");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial.at("setup"), (Geometry{10, 20, std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(decode("not json").empty());
  EXPECT_TRUE(decode("[]").empty());
}

}  // namespace
}  // namespace pelmoran::window_state
