// Any bytes go in; the decoder must answer a record or an error, never crash. A record it reads
// must survive the trip through the written form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto settings = pelmoran::settings::decode_settings(bytes);
  if (!settings) return 0;
  const auto again =
      pelmoran::settings::decode_settings(pelmoran::settings::encode_settings(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}
