#pragma once

#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_random.hpp"
#include "proximity/state.hpp"

namespace pelmoran::testing {

// A proximity state on fake hooks, paired with the sample record unless told otherwise.
struct ProxCore {
  explicit ProxCore(bool paired = true) {
    auto hooks = f.take();
    if (paired) f.store->stored = sample_pairing_record();
    s = proximity::new_proximity_state(std::move(hooks), random, std::nullopt, true, true, false);
  }
  // The vault page's policies allow Phone nearby (30 s timeout, keep-awake allowed).
  void allow() {
    s.policies = proximity::ProxPolicies{30, true, true};
    proximity::apply_detector_config(s);
  }
  // The client's handshake failures block it for the next 60 s.
  void block(proximity::ClientId client) {
    s.failure_limiters.push_back(
        proximity::ClientFailures{client, {proximity::now_ms(s) + 60'000, {}}});
  }

  FakeProxHooks f;
  FakeRandom random;
  proximity::ProximityState s;
};

}  // namespace pelmoran::testing
