#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "prox_page/handler.hpp"

namespace pelmoran::testing {

struct ProxOpTimes {
  std::chrono::steady_clock::duration slowest{};
  int asked = 0;
};

// Asks "proxStatus" every 100 ms for as long as `go_on` (given the answers so far) says, each
// answered with 200; how many were asked and how long the slowest took.
inline ProxOpTimes ask_status_while(const prox_page::ProxEndpoint& endpoint,
                                    const std::function<bool(int asked)>& go_on) {
  ProxOpTimes times;
  while (go_on(times.asked)) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(prox_page::handle_prox_request(endpoint, prox_page::ProxStatus{}).status, 200);
    times.slowest = std::max(times.slowest, std::chrono::steady_clock::now() - start);
    ++times.asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return times;
}

}  // namespace pelmoran::testing
