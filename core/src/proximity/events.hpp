#pragma once

#include <cstdint>
#include <optional>

#include "proximity/state.hpp"
#include "shell/session_events.hpp"

// What the phone-nearby thread does with each event it receives, in the core so that it runs
// synchronously in tests: the Bluetooth worker's reports, the phone's writes, the desktop
// session's events and the one-second tick. The caller holds the proximity lock around each call
// and, after releasing it, finishes the phone unlock's extension work (settling it under the lock
// again), saves `deferred_pairing_save` and writes `pending_settings` to the settings file.
namespace pelmoran::proximity {

// The Bluetooth LE service came up or went down.
void on_bluetooth_state(ProximityState& s, bool on);
// A client subscribed to the indicate characteristic with its largest indication payload.
void on_client_subscribed(ProximityState& s, ClientId client, std::uint64_t max_pdu);
void on_client_gone(ProximityState& s, ClientId client);
// A device that may be the phone came within reach of the client.
void on_device_in_reach(ProximityState& s, ClientId client);
// A subscriber confirmed the client's indication `data`, the last chunk of a message.
void on_indication_confirmed(ProximityState& s, ClientId client, Bytes data);
// Messages to the client are cut for `max_pdu` from now on; the session goes on.
void on_client_pdu_changed(ProximityState& s, ClientId client, std::uint64_t max_pdu);
// One write to the write characteristic, under the writing device's client id; `max_pdu` is its
// link's when the platform tells it with the write, else 0.
void on_client_write(ProximityState& s, ClientId client, Bytes write, std::uint64_t max_pdu = 0);
// `full_unlock_at_secs`: Unix seconds of the vault page's last full unlock, none when it never
// reported one; `unlock_limit_secs`: the administrator's limit on its age, none when none is set.
void on_session_event(ProximityState& s, shell::SessionEventKind kind,
                      std::optional<std::int64_t> full_unlock_at_secs,
                      std::optional<std::uint32_t> unlock_limit_secs = std::nullopt);
// Whether the phone may be asked to unlock the vault: always while the page never reported a full
// unlock or no limit is set; otherwise only while that unlock lies from 0 to less than the limit
// (held between 300 s and 30 days) in the past.
bool vault_unlock_recent(std::int64_t now_unix_secs,
                         std::optional<std::int64_t> full_unlock_at_secs,
                         std::optional<std::uint32_t> unlock_limit_secs);
// The end of a grant's extension slot opening that was finished with no lock held: only a slot
// that opened is journalled as an unlock and spends the extension's wish; otherwise the grant
// counts as refused for the extension.
void settle_extension_grant(ProximityState& s, bool opened);
// `idle_ms`: the clock's idle time, read before the proximity lock was taken.
void on_tick(ProximityState& s, std::int64_t idle_ms);

}  // namespace pelmoran::proximity
