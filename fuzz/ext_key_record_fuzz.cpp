// Any file content goes in; the record decoder must answer a record or an error, never crash. A
// public key comes only from a record that decodes with version 1, and opening never succeeds
// where the public key is refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ext_unlock/ext_key_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmoran::ext_unlock;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = decode_ext_key_record(bytes);
  const auto public_key = ext_record_public_key(bytes);
  if (public_key && (!record || record->v != kRecordVersion)) std::abort();
  static const std::array<std::uint8_t, kKeySize> kSecret{};
  const auto pair = open_ext_key_record(bytes, kSecret);
  if (pair && (!public_key || pair->public_key != *public_key)) std::abort();
  return 0;
}
