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
  // A loop that ends before running the work ends the process too; nothing waits for that.
  if (!posted) return std::nullopt;
  std::unique_lock lock(shared->mutex);
  shared->done.wait(lock, [&] { return shared->finished; });
  return std::move(shared->result);
}

}  // namespace pelmoran::tray
