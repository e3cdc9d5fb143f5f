#include "quick/deferred.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "quick/endpoint.hpp"

namespace pelmoran::quick {
namespace {

std::atomic<std::uint64_t> g_next_request_id{1};

std::string_view as_text(const secret::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::uint64_t next_request_id() {
  return g_next_request_id.fetch_add(1, std::memory_order_relaxed);
}

void defer_hello_request(const DeferredPath& path, std::unique_ptr<HeldRequest> held,
                         secret::SecretBytes body, std::string_view thread_name) {
  const std::uint64_t id = next_request_id();
  // In the table before the thread starts, so that its reply always finds the entry: the reply
  // runs on this thread only after this event has returned.
  path.pending.insert(id, std::move(held));
  const bool started =
      path.start_thread(thread_name, [&path, job = HelloJob{std::move(body), id}]() mutable {
        run_quick_request(path, std::move(job));
      });
  if (!started) {
    complete_pending_request(path.pending, id, 500, secret::SecretString(kFailedBody));
  }
}

namespace {

// One "pelmoran-quick" thread of the in-order lane: runs what waits until nothing does.
void work_through(const DeferredPath& path, const std::shared_ptr<InOrderLane>& lane) {
  for (;;) {
    HelloJob job;
    {
      const std::lock_guard lock(lane->mutex);
      if (lane->waiting.empty()) {
        lane->running = false;
        return;
      }
      job = std::move(lane->waiting.front());
      lane->waiting.pop_front();
    }
    run_quick_request(path, std::move(job));
  }
}

void defer_in_order(const DeferredPath& path, std::unique_ptr<HeldRequest> held,
                    secret::SecretBytes body) {
  const std::uint64_t id = next_request_id();
  path.pending.insert(id, std::move(held));
  const auto& lane = path.lane;
  {
    const std::lock_guard lock(lane->mutex);
    lane->waiting.push_back(HelloJob{std::move(body), id});
    // The thread at work takes it in turn.
    if (lane->running) return;
    lane->running = true;
  }
  if (path.start_thread(thread::kQuick, [&path, lane] { work_through(path, lane); })) return;
  // No thread works the lane, so only the main thread added to it: what waits is this request.
  std::deque<HelloJob> unrun;
  {
    const std::lock_guard lock(lane->mutex);
    unrun.swap(lane->waiting);
    lane->running = false;
  }
  for (const HelloJob& job : unrun) {
    complete_pending_request(path.pending, job.request_id, 500, secret::SecretString(kFailedBody));
  }
}

}  // namespace

void defer_request(const DeferredPath& path, std::unique_ptr<HeldRequest> held, Deferral deferral) {
  switch (deferral.lane) {
    case Lane::kHello:
      defer_hello_request(path, std::move(held), std::move(deferral.body), thread::kHello);
      return;
    case Lane::kInOrder:
      defer_in_order(path, std::move(held), std::move(deferral.body));
      return;
    case Lane::kOwnThread:
      defer_hello_request(path, std::move(held), std::move(deferral.body), thread::kQuick);
      return;
  }
}

void run_quick_request(const DeferredPath& path, HelloJob job) {
  {
    const QuickReply reply = handle_quick_request(path.context(), as_text(job.body));
    auto answer =
        std::make_shared<HelloReply>(HelloReply{write_reply(reply), job.request_id, reply.status});
    // A reply that cannot be posted is released here, its text wiped; the request stays held.
    (void)path.post([&pending = path.pending, answer] {
      complete_pending_request(pending, answer->request_id, answer->status,
                               std::move(answer->text));
    });
  }
  job.body.clear();
}

}  // namespace pelmoran::quick
