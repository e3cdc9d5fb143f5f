#pragma once

#include <cstdint>

#include "proximity/handshake.hpp"

#ifndef PELMORAN_TESTING
#error "test-only header"
#endif

namespace pelmoran::proximity {

// Moves a session's counters and reads its keys, for tests that start a session far from 0.
struct SessionKeysTestAccess {
  static void set_counters(SessionKeys& s, std::uint64_t send, std::uint64_t recv) {
    s.send_counter_ = send;
    s.recv_counter_ = recv;
  }
  static const secret::SecretBytes& send_key(const SessionKeys& s) { return s.send_key_; }
};

}  // namespace pelmoran::proximity
