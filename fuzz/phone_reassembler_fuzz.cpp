// The phone's writes as the PC's reassembler meets them: the input is a run of writes, each a
// length byte and that many bytes. A completed payload must always fit the declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proximity/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmoran::proximity;
  Reassembler reassembler;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    auto payload = reassembler.push({data + at + 1, n});
    at += 1 + n;
    if (payload && payload->size() > kMaxMessagePayload) std::abort();
    if (reassembler.buffered() > kMaxMessageBuffer) std::abort();
    if (payload) {
      // What the PC sends back must reassemble to the same bytes.
      auto chunks = split_message(*payload, 1 + (n % 40));
      if (!chunks) std::abort();
      Reassembler back;
      std::optional<std::vector<std::uint8_t>> again;
      for (const auto& chunk : *chunks) again = back.push(chunk);
      if (!again || *again != *payload) std::abort();
    }
  }
  return 0;
}
