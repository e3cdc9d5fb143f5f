/*
 * Exercises the channel's ordering, shutdown from each side and timeouts, and checks that OnceCell
 * keeps exactly one of several racing values. jthreads join when destroyed, which orders each
 * thread's effects before the checks that follow.
 */
#include "thread/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "thread/once_cell.hpp"

namespace pelmoran::thread {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
  auto [tx, rx] = channel<int>();
  std::vector<std::jthread> senders;
  for (int s = 0; s < 4; ++s) {
    // Each lambda holds its own copy of tx, so the channel counts five senders until the threads
    // end.
    senders.emplace_back([tx = tx, s] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(s * 1000 + i));
    });
  }
  // Starting at -1 lets each sender's first index, 0, pass the ordering check.
  std::vector<int> last(4, -1);
  for (int n = 0; n < 400; ++n) {
    const auto m = rx.recv();
    ASSERT_TRUE(m);
    // Each sender's own messages keep their order.
    EXPECT_GT(*m % 1000, last[*m / 1000]);
    last[*m / 1000] = *m % 1000;
  }
  // The main thread still holds tx, so recv would wait forever; try_recv's minimum deadline
  // returns at once.
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  auto watched = std::make_shared<int>(0);
  {
    auto [tx2, rx2] = channel<std::shared_ptr<int>>();
    EXPECT_TRUE(tx2.send(watched));
    // The queued copy is the second owner.
    EXPECT_EQ(watched.use_count(), 2);
    { auto gone = std::move(rx2); }
    // What was queued is dropped with the receiver, and later sends fail.
    EXPECT_EQ(watched.use_count(), 1);
    // The failed send drops its own copy too.
    EXPECT_FALSE(tx2.send(watched));
    EXPECT_EQ(watched.use_count(), 1);
  }
  EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
  EXPECT_EQ(**rx.try_recv(), 7);
}

TEST(Channel, TheReceiverDrainsThenSeesEverySenderGone) {
  auto [tx, rx] = channel<std::string>();
  auto copy = tx;
  { auto gone = std::move(tx); }
  // recv_for returns empty both on timeout and at the end; here it is a timeout.
  EXPECT_FALSE(rx.recv_for(1ms));  // one sender is still there: a timeout, not the end
  copy.send("a");
  // Dropping the last sender wakes a receiver that is blocked on an empty queue.
  std::jthread last([c = std::move(copy)]() mutable {
    c.send("b");
    auto dropped = std::move(c);
  });
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_FALSE(rx.recv());  // returns at once: no sender is left
}

TEST(OnceCell, KeepsTheFirstValueOnly) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<std::jthread> setters;
  std::atomic<int> stored = 0;
  for (int i = 0; i < 8; ++i) {
    setters.emplace_back([&, i] { stored += cell.set(std::to_string(i)) ? 1 : 0; });
  }
  // Clearing joins all eight setters before counting.
  setters.clear();
  EXPECT_EQ(stored, 1);
  ASSERT_NE(cell.get(), nullptr);
  const std::string first = *cell.get();
  EXPECT_FALSE(cell.set("later"));
  EXPECT_EQ(*cell.get(), first);
}

}  // namespace
}  // namespace pelmoran::thread
