#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quick_store/record_format.hpp"

// A record that decodes must come out of the encoder in the compact form and decode to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmoran::quick_store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = decode_record(bytes);
  if (!record) return 0;
  const auto encoded = encode_record(*record);
  const auto again = decode_record(encoded.view());
  if (!again || !(*again == *record) || encode_record(*again) != encoded) std::abort();
  return 0;
}
