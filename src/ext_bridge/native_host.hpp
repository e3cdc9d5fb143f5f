#pragma once

#include <cstdint>
#include <string_view>

#include "ext_unlock/pipe_protocol.hpp"

// The native-messaging host: the role the browser starts with the extension's origin. Frames on
// stdin and stdout are a 4-byte little-endian length and that many bytes of JSON.
namespace pelmoran::ext_host {

inline constexpr std::size_t kMaxInFlight = 32;

// Reads the extension's messages from stdin, relays each on a thread of its own and writes one
// reply frame per message to stdout. Ends the process with exit code 0 at the end of the input,
// on any read or write failure, and never writes to stderr.
[[noreturn]] void run_native_host();

// Writes one reply frame to stdout and wipes what it wrote; a reply that cannot go out ends the
// process.
void write_host_reply(ext_unlock::ReplyMembers reply);

// The 4-byte little-endian length of a frame body.
void put_frame_length(std::uint32_t length, char out[4]);
std::uint32_t frame_length(const unsigned char in[4]);

}  // namespace pelmoran::ext_host
