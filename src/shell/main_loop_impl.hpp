#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelmoran::tray {

template <class T>
std::optional<T> post_and_wait(std::function<T()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  const bool posted = post([shared, work = std::move(work)] {
    auto value = work();
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(value);
    shared->finished = true;
    shared->done.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(shared->mutex);
  // Either the work ran, or the loop ended and the queued work was destroyed unrun: the waiter
  // then holds the last reference.
  shared->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return shared->finished; });
  while (!shared->finished && (loop_alive() || shared.use_count() > 1)) {
    shared->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return shared->finished; });
  }
  return std::move(shared->result);
}

}  // namespace pelmoran::tray
