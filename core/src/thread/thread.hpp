#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelmoran::thread {

// The program's thread names, in full as code and logs use them.
inline constexpr std::string_view kLockWatch = "pelmoran-lock-watch";
inline constexpr std::string_view kHelloCheck = "pelmoran-hello-check";
inline constexpr std::string_view kHello = "pelmoran-hello";
inline constexpr std::string_view kQuick = "pelmoran-quick";
inline constexpr std::string_view kHelloFront = "pelmoran-hello-front";
inline constexpr std::string_view kPinKey = "pelmoran-pin-key";
inline constexpr std::string_view kUninstall = "pelmoran-uninstall";
inline constexpr std::string_view kExtPipe = "pelmoran-ext-pipe";
inline constexpr std::string_view kExtConn = "pelmoran-ext-conn";
inline constexpr std::string_view kExtSlot = "pelmoran-ext-slot";
inline constexpr std::string_view kExtRead = "pelmoran-ext-read";
inline constexpr std::string_view kExtRegister = "pelmoran-ext-register";
inline constexpr std::string_view kProx = "pelmoran-prox";
inline constexpr std::string_view kBle = "pelmoran-ble";
inline constexpr std::string_view kKeepAwake = "pelmoran-keep-awake";
inline constexpr std::string_view kPcLock = "pelmoran-pc-lock";
inline constexpr std::string_view kProxIdle = "pelmoran-prox-idle";

inline constexpr std::string_view kAllNames[] = {
    kLockWatch,   kHelloCheck, kHello,     kQuick,   kHelloFront, kPinKey,
    kProx,        kUninstall,  kExtPipe,   kExtConn, kExtSlot,    kExtRead,
    kExtRegister, kBle,        kKeepAwake, kPcLock,  kProxIdle,
};

// Linux keeps 15 bytes of a thread's name: "pelmoran-" becomes "pm-", which leaves every name
// above whole and distinct; anything longer is cut at 15 bytes.
std::string os_thread_name(std::string_view name);

// A joinable thread; joined on destruction unless joined or detached before.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return started_; }
  void join();
  void detach();

 private:
  friend struct Starter;
  pthread_t handle_{};
  bool started_ = false;
};

struct ThreadOptions {
  std::string_view name;       // empty: the thread keeps the process's name
  std::size_t stack_size = 0;  // 0: the system's default
};

// Starts `body` on a new thread. Failure is the errno of pthread_create, so that the caller can
// report it. An exception that leaves `body` ends that thread quietly and goes no further.
std::expected<Thread, int> start(const ThreadOptions& options,
                                 std::move_only_function<void()> body);

}  // namespace pelmoran::thread
