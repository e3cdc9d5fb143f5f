// Any line goes in; the request decoder must answer a request or an error, never crash. A request
// it reads gives its id back in a form that reads again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ext_unlock/pipe_protocol.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto msg = pelmoran::ext_unlock::decode_msg(line);
  if (!msg) return 0;
  const auto reply = pelmoran::ext_unlock::ext_error_reply(msg->id, "bad");
  const auto text = pelmoran::json::write_compact(reply);
  const auto again = pelmoran::json::read(text.view());
  if (!again || (*again)["id"] != msg->id) std::abort();
  return 0;
}
