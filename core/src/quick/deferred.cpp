#include "quick/deferred.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "quick/endpoint.hpp"

namespace pelmoran::quick {
namespace {

std::atomic<std::uint64_t> g_next_request_id{1};

std::string_view as_text(const secret::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What a lane's thread hands back; its text is wiped when it is released, delivered or not.
struct LaneReply {
  secret::SecretString text;
  std::uint64_t request_id = 0;
  std::uint16_t status = 0;
  std::optional<ShownSecret> shows;
  // Until the reply is delivered, where a secret is checked against what came since.
  Keeper::Since since;
};

// What a reply that hands out a secret becomes in the page, when the page has been asked to lock
// since its fetch began: the bridge, in the page's process, tells. It carries no secret.
std::string locked_text(const std::optional<ShownSecret>& shows) {
  if (!shows) return {};
  return std::string(write_reply(withheld_on_lock(*shows)).view());
}

void fail_at_once(const DeferredPath& path, std::uint64_t request_id) {
  complete_pending_request(path.pending, request_id, 500, secret::SecretString(kFailedBody));
}

// One "pelmoran-quick" thread of the in-order lane: runs what waits until nothing does.
void work_through(const DeferredPath& path, const std::shared_ptr<InOrderQueue>& queue) {
  for (;;) {
    LaneJob job;
    {
      const std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty()) {
        queue->running = false;
        return;
      }
      job = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    answer_lane_job(path, std::move(job));
  }
}

void run_in_order(const DeferredPath& path, LaneJob job) {
  const auto& queue = path.in_order;
  {
    const std::lock_guard lock(queue->mutex);
    queue->waiting.push_back(std::move(job));
    // The thread at work takes it in turn.
    if (queue->running) return;
    queue->running = true;
  }
  if (path.start_thread(thread::kQuick, [&path, queue] { work_through(path, queue); })) return;
  // No thread works the lane, so only the main thread added to it: what waits is this request.
  std::deque<LaneJob> unrun;
  {
    const std::lock_guard lock(queue->mutex);
    unrun.swap(queue->waiting);
    queue->running = false;
  }
  for (const LaneJob& waiting : unrun) fail_at_once(path, waiting.request_id);
}

void run_on_own_thread(const DeferredPath& path, std::string_view thread_name, LaneJob job) {
  const std::uint64_t id = job.request_id;
  const bool started = path.start_thread(thread_name, [&path, job = std::move(job)]() mutable {
    answer_lane_job(path, std::move(job));
  });
  if (!started) fail_at_once(path, id);
}

}  // namespace

std::uint64_t next_request_id() {
  return g_next_request_id.fetch_add(1, std::memory_order_relaxed);
}

void run_on_lane(const DeferredPath& path, Lane lane, std::unique_ptr<HeldRequest> held,
                 secret::SecretBytes body) {
  LaneJob job{std::move(body), next_request_id(), path.context().keeper.begin()};
  // In the table before the thread starts, so that its reply always finds the entry: the reply
  // runs on this thread only after this event has returned.
  path.pending.insert(job.request_id, std::move(held));
  switch (lane) {
    case Lane::kHello:
      run_on_own_thread(path, thread::kHello, std::move(job));
      return;
    case Lane::kInOrder:
      run_in_order(path, std::move(job));
      return;
    case Lane::kAtOnce:  // asks nothing of the machine, but may as well run off the main thread
    case Lane::kOwnThread:
      run_on_own_thread(path, thread::kQuick, std::move(job));
      return;
  }
}

void answer_lane_job(const DeferredPath& path, LaneJob job) {
  {
    QuickContext context = path.context();
    context.began = job.since.began();
    QuickReply reply = handle_quick_request(context, as_text(job.body));
    auto answer =
        std::make_shared<LaneReply>(LaneReply{write_reply(reply), job.request_id, reply.status,
                                              std::move(reply.shows), std::move(job.since)});
    // A reply that cannot be posted is released here, its text wiped; the request stays held.
    (void)path.post([&pending = path.pending, &keeper = context.keeper, answer] {
      // On the thread that runs the lock and hands the page every answer: a lock, forget or
      // wipe answered before this point withholds the secret.
      if (answer->shows) {
        if (auto withheld = withheld_reply(keeper, *answer->shows)) {
          answer->text = write_reply(*withheld);
          answer->status = withheld->status;
        }
      }
      complete_pending_request(pending, answer->request_id, answer->status, std::move(answer->text),
                               locked_text(answer->shows));
      // Delivered: the log need not keep the request's moves any more. Released here, not by
      // whichever thread drops the reply last.
      answer->since = Keeper::Since();
    });
  }
  job.body.clear();
}

}  // namespace pelmoran::quick
