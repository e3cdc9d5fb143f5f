/*
 * Checks name shortening over every declared name, and starts real threads to observe their name
 * and stack, joining on destruction, ownership after a move, swallowed exceptions, and failure
 * reporting.
 */
#include "thread/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <stdexcept>

namespace pelmoran::thread {
namespace {

TEST(ThreadNames, EveryNameFitsLinuxAndNoTwoCollide) {
  std::set<std::string> seen;
  for (const auto name : kAllNames) {
    SCOPED_TRACE(name);
    const std::string os = os_thread_name(name);
    EXPECT_LE(os.size(), 15u);
    EXPECT_TRUE(os.starts_with("pm-"));
    // Skips the nine bytes of "pelmoran-" and the three of "pm-".
    EXPECT_EQ(os.substr(3), name.substr(9));  // nothing of the name itself is lost
    EXPECT_TRUE(seen.insert(os).second);
  }
  EXPECT_EQ(os_thread_name("pelmoran-a-very-long-thread-name"), "pm-a-very-long-");
}

TEST(Thread, RunsUnderItsShortNameAndStackSize) {
  std::string name;
  std::size_t stack = 0;
  auto t = start({kExtRegister, 8u << 20}, [&] {
    // 16 bytes hold the 15-byte limit plus the terminator.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_FALSE(t->joinable());
  EXPECT_EQ(name, "pm-ext-register");
  // At least, because the system may round the size up.
  EXPECT_GE(stack, 8u << 20);
}

TEST(Thread, DestructionJoinsAndDetachLetsGo) {
  std::atomic<int> ran = 0;
  {
    // Leaving the block destroys t, which joins, so ran is 1 afterwards.
    auto t = start({}, [&] { ran += 1; });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_EQ(ran, 1);
  auto moved = start({kProx}, [&] { ran += 1; });
  ASSERT_TRUE(moved.has_value());
  Thread owner = std::move(*moved);
  EXPECT_FALSE(moved->joinable());
  owner.join();
  EXPECT_EQ(ran, 2);
}

TEST(Thread, AnExceptionEndsOnlyItsOwnThread) {
  std::atomic<bool> after = false;
  auto t = start({kHello}, [&] {
    throw std::runtime_error("lost");
    after = true;
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_FALSE(after);
}

TEST(Thread, ReportsAStackItCannotHave) {
  // A one-byte stack is rejected by pthread_attr_setstacksize before any thread is created.
  auto t = start({kProx, 1}, [] {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), EINVAL);
}

}  // namespace
}  // namespace pelmoran::thread
