/*
 * Starts pthreads that run a move-only body under an optional shortened name and stack size. start
 * packs the name and body into a heap Launch, hands it to the new thread, and wraps the pthread id
 * in a Thread through Starter. Thread owns the join: moving it transfers the duty, and assigning
 * over it or destroying it joins first.
 */
#include "thread/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <memory>

namespace pelmoran::thread {
namespace {

struct Launch {
  std::string os_name;
  std::move_only_function<void()> body;
};

extern "C" void* run_launch(void* arg) {
  // The thread deletes its Launch when it ends, whether the body returns, throws or is unwound.
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  if (!launch->os_name.empty()) pthread_setname_np(pthread_self(), launch->os_name.c_str());
  // A failure that escapes a thread's work ends that thread alone; nothing crosses into another.
  try {
    launch->body();
  } catch (const abi::__forced_unwind&) {
    throw;  // pthread cancellation must unwind to the end
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

// As a friend, it is the only shown code that sets handle_ and started_.
struct Starter {
  static Thread make(pthread_t id) {
    Thread t;
    t.handle_ = id;
    t.started_ = true;
    return t;
  }
};

std::string os_thread_name(std::string_view name) {
  constexpr std::string_view kPrefix = "pelmoran-";
  std::string out;
  if (name.starts_with(kPrefix)) {
    out = "pm-";
    name.remove_prefix(kPrefix.size());
  }
  out += name;
  // "pelmoran-ext-register" becomes "pm-ext-register", exactly 15 bytes;
  // "pelmoran-a-very-long-thread-name" is cut to "pm-a-very-long-".
  if (out.size() > 15) out.resize(15);
  return out;
}

// The source loses started_, so its destructor joins nothing.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The running thread is joined first, because its handle is about to be overwritten.
    if (started_) join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

void Thread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  pthread_detach(handle_);
  started_ = false;
}

std::expected<Thread, int> start(const ThreadOptions& options,
                                 std::move_only_function<void()> body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
  if (options.stack_size != 0) {
    if (const int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(rc);
    }
  }
  // An empty name stays empty, so run_launch leaves the thread's name alone.
  auto launch = std::make_unique<Launch>(
      Launch{options.name.empty() ? std::string() : os_thread_name(options.name), std::move(body)});
  pthread_t id{};
  const int rc = pthread_create(&id, &attr, run_launch, launch.get());
  pthread_attr_destroy(&attr);
  // On failure the unique_ptr still owns the Launch and frees it with the body.
  if (rc != 0) return std::unexpected(rc);
  launch.release();  // the thread owns it now
  return Starter::make(id);
}

}  // namespace pelmoran::thread
