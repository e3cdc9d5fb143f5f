#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "quick/platform_key.hpp"

namespace pelmoran::store {

// After a look that found no answer for now, the next look is due this long after it ended.
inline constexpr std::uint64_t kTpmRetryAfterMs = 5'000;

// What the backend knows of the TPM, and when it looks again. A TPM found usable, or absent for
// good, is so for the rest of the run; one that did not answer for now is looked at again on the
// first question after kTpmRetryAfterMs. At most one look runs at a time, never under a lock that
// anyone else needs.
class TpmAvailability {
 public:
  using Clock = std::function<std::uint64_t()>;  // monotonic milliseconds

  explicit TpmAvailability(std::uint64_t retry_after_ms = kTpmRetryAfterMs, Clock now_ms = {});

  // Before first use only.
  void set_retry_after_ms(std::uint64_t ms) { retry_after_ms_ = ms; }

  // A look that usable_now handed out: run it, on whatever thread; one released unrun is given
  // up, and due again at once.
  class Look {
   public:
    Look() = default;
    Look(Look&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Look& operator=(Look&& other) noexcept {
      if (this != &other) {
        give_up();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Look() { give_up(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void run(PlatformKey& key);

   private:
    friend class TpmAvailability;
    explicit Look(TpmAvailability& owner) : owner_(&owner) {}
    void give_up();
    TpmAvailability* owner_ = nullptr;
  };

  struct Now {
    bool usable = false;
    Look look;  // set when a look is due now
  };

  // Never waits: usable only once a look found the TPM usable.
  Now usable_now();
  // Waits for a look under way; runs one on this thread when one is due; then answers.
  bool usable(PlatformKey& key);

 private:
  enum class State : std::uint8_t { kUnknown, kLooking, kUsable, kAbsent, kNotNow };

  bool due(std::uint64_t now) const;
  void run(PlatformKey& key);
  void abandon();
  void finish(TpmPresence presence);

  std::uint64_t retry_after_ms_;
  Clock now_ms_;
  std::mutex mutex_;
  std::condition_variable looked_;
  State state_ = State::kUnknown;
  std::uint64_t failed_at_ = 0;
};

}  // namespace pelmoran::store
