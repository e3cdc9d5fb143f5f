#include "quick/deferred.hpp"

#include <atomic>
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
