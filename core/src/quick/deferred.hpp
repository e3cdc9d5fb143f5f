#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "quick/bridge.hpp"
#include "quick/endpoint.hpp"
#include "quick/handler.hpp"
#include "secret/secret_bytes.hpp"
#include "thread/thread.hpp"

// "helloKeep" and "helloTake" wait for the user, and the other quick ops may wait for the TPM or
// the key service, so the main thread never runs them: the request is held open, its body runs on
// a thread of its lane ("pelmoran-hello" for the Hello ops, "pelmoran-quick" for the others), and
// the reply comes back to the main thread, which answers the held request.
namespace pelmoran::quick {

// 1 for the first request run on a lane, then 2, 3, …; never the same id twice.
std::uint64_t next_request_id();

// One request as a lane's thread owns it; its body is wiped when it is released.
struct LaneJob {
  secret::SecretBytes body;
  std::uint64_t request_id = 0;
  // The keeper's epoch when the request arrived on the main thread, kept in the log until the
  // reply has been delivered.
  Keeper::Since since;
};

// The in-order lane's queue: one thread at a time works through it, oldest first, so that a
// "forget" sent after a "keep" is never overtaken by it.
struct InOrderQueue {
  std::mutex mutex;
  std::deque<LaneJob> waiting;  // bodies wiped when released
  bool running = false;         // a thread is working through `waiting`
};

// Lives as long as the process: every lane's thread refers to it.
struct DeferredPath {
  // The main thread's held requests.
  PendingRequests& pending;
  // Runs work on the main thread later; false, with the work released unrun, once the event
  // loop has ended.
  std::function<bool(std::function<void()>)> post;
  // Starts a detached thread of that name; false when it cannot be started.
  std::function<bool(std::string_view, std::move_only_function<void()>)> start_thread;
  // Built when the op runs: whether it holds the backend is decided then.
  std::function<QuickContext()> context;
  std::shared_ptr<InOrderQueue> in_order = std::make_shared<InOrderQueue>();
};

// Main thread, inside the request's event: holds the request under a fresh id and runs its body
// on the lane's thread; an op of the in-order lane waits for those that came before it. When no
// thread can be started the request is answered 500 at once.
void run_on_lane(const DeferredPath& path, Lane lane, std::unique_ptr<HeldRequest> held,
                 secret::SecretBytes body);

// The work of a lane's thread for one request: the reply is posted to the main thread, where a
// secret that a lock, forget or wipe answered meanwhile has ended is withheld.
void answer_lane_job(const DeferredPath& path, LaneJob job);

}  // namespace pelmoran::quick
