#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quick/handler.hpp"
#include "quick/keeper.hpp"
#include "quick/record_store.hpp"
#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// Hello keep, take and forget of the quick-unlock backend: a second opener of the stored record,
// behind the platform's biometric prompt. Keep and take block while the user answers, so they
// run on the "pelmoran-hello" threads of the desktop endpoint; forget runs on the in-order lane.
namespace pelmoran::store {

// Hands a refresh token that the "token" op brings while a Hello keep waits on the user to that
// keep. Not armed, armed and empty, or holding; a dropped token is wiped.
class PendingToken {
 public:
  struct Held {
    std::string account_id;
    secret::SecretString refresh_token;
  };
  // Drops anything held; armed and empty.
  void arm();
  // While armed, keeps copies in place of what was held; otherwise does nothing.
  void offer(std::string_view account_id, std::string_view refresh_token);
  // What is held, leaving the slot armed and empty.
  std::optional<Held> take();
  // Drops anything held; not armed.
  void disarm();
  bool armed() const;

 private:
  mutable std::mutex mutex_;
  bool armed_ = false;
  std::optional<Held> held_;
};

// The parts of the backend's shared state that the Hello ops use; the locks and their order are
// written in quick/keeper.hpp.
struct HelloState {
  StoreContext store;
  Random* random = nullptr;
  // Milliseconds on a monotonic clock: the time a prompt was open counts in whole seconds.
  std::function<std::uint64_t()> monotonic_ms;
  // The owner of what is kept: its turn is the lock of the record file and the key file.
  std::shared_ptr<quick::Keeper> keeper = std::make_shared<quick::Keeper>();
  std::mutex hello_op_lock;
  PendingToken pending_token;
};

// `began`: the keeper's epoch when the request began; a keep, forget or wipe since then wins.
quick::HelloKeepResult hello_keep(HelloState& state, std::string_view account_id,
                                  std::string_view hello_secret, std::string_view refresh_token,
                                  std::uint64_t now, std::uint64_t began);
quick::HelloTakeOutcome hello_take(HelloState& state, std::string_view account_id,
                                   std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                   std::uint64_t began);
void hello_forget(HelloState& state, std::string_view account_id);

// Whether a stored record may still be opened at `now`, with a take's shorter limit applied.
bool record_usable(const quick_store::QuickRecord& record, std::uint64_t now,
                   std::optional<std::uint64_t> limit_secs);

}  // namespace pelmoran::store
