#include "shell/window_state.hpp"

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

TEST(WindowState, RestoredOnlyWhereItFitsAMonitorsWorkArea) {
  // Two monitors side by side; the left one has a panel of 32 pixels at the top.
  const Area areas[] = {{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};
  struct Case {
    Geometry geometry;
    bool fits;
  };
  const Case cases[] = {
      {{1200, 800, 100, 100, false}, true},
      {{1200, 800, std::nullopt, std::nullopt, false}, true},  // no position: size alone
      {{1280, 1024, 1920, 0, false}, true},                    // exactly the right monitor
      {{1200, 800, 100, 0, false}, false},                     // under the panel
      {{1200, 800, 1000, 100, false}, false},                  // across both monitors
      {{1200, 800, -5000, 100, false}, false},                 // where no monitor is
      {{2000, 800, std::nullopt, std::nullopt, false}, false},
      {{1'000'000, 1'000'000, 0, 0, true}, false},
      {{1'000'000, 1'000'000, std::nullopt, std::nullopt, false}, false},
      {{100, 100, 1'000'000, 1'000'000, false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits(c.geometry, areas), c.fits)
        << c.geometry.width << "x" << c.geometry.height << " at " << c.geometry.x.value_or(-1)
        << "," << c.geometry.y.value_or(-1);
  }
  EXPECT_FALSE(fits({100, 100, 0, 0, false}, {}));  // no monitor known
}

}  // namespace
}  // namespace pelmoran::window_state
