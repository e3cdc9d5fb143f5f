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
// a short-lived thread of its own ("pelmoran-hello" for the Hello ops, "pelmoran-quick" for the
// others), and the reply comes back to the main thread, which answers the held request.
namespace pelmoran::quick {

// 1 for the first deferred request of the run, then 2, 3, …; never the same id twice.
std::uint64_t next_request_id();

// What a "pelmoran-hello" thread owns; its body is wiped when it is released.
struct HelloJob {
  secret::SecretBytes body;
  std::uint64_t request_id = 0;
};

// What the thread hands back; its text is wiped when it is released, delivered or not.
struct HelloReply {
  secret::SecretString text;
  std::uint64_t request_id = 0;
  std::uint16_t status = 0;
};

// The requests that change what is kept wait here for their turn: one thread at a time runs them,
// oldest first, so that a "forget" sent after a "keep" is never overtaken by it.
struct InOrderLane {
  std::mutex mutex;
  std::deque<HelloJob> waiting;  // bodies wiped when released
  bool running = false;          // a thread is working through `waiting`
};

// Lives as long as the process: every "pelmoran-hello" thread refers to it.
struct DeferredPath {
  // The main thread's held requests.
  PendingRequests& pending;
  // Runs work on the main thread later; false, with the work released unrun, once the event
  // loop has ended.
  std::function<bool(std::function<void()>)> post;
  // Starts a detached thread of that name; false when it cannot be started.
  std::function<bool(std::string_view, std::move_only_function<void()>)> start_thread;
  // Built on the thread, when the op runs: whether it holds the backend is decided then.
  std::function<QuickContext()> context;
  std::shared_ptr<InOrderLane> lane = std::make_shared<InOrderLane>();
};

// Main thread, inside the request's event: holds the request under a fresh id and runs its body
// on its own thread. When the thread cannot be started the request is answered 500 at once.
void defer_hello_request(const DeferredPath& path, std::unique_ptr<HeldRequest> held,
                         secret::SecretBytes body, std::string_view thread_name = thread::kHello);

// Main thread, inside the request's event: `defer_hello_request` on the thread that the deferral's
// lane names; an op of the in-order lane waits for those that came before it.
void defer_request(const DeferredPath& path, std::unique_ptr<HeldRequest> held, Deferral deferral);

// The work of one "pelmoran-hello" thread.
void run_quick_request(const DeferredPath& path, HelloJob job);

}  // namespace pelmoran::quick
