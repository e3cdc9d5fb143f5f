// Any bytes go in; the reader must answer a document or an error, never crash or read out of
// bounds. What it reads must write back to a text that reads to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = pelmoran::json::read(text);
  if (!value) return 0;
  const auto again = pelmoran::json::read(pelmoran::json::write_compact(*value));
  if (!again || *again != *value) std::abort();
  return 0;
}
