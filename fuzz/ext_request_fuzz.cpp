// Any line goes in; the request decoder must answer a request or an error, never crash. A request
// it reads gives its id back in a form that reads again as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ext_unlock/pipe_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto msg = pelmoran::ext_unlock::decode_msg(line);
  if (!msg) return 0;
  const auto reply = pelmoran::ext_unlock::ext_error_reply(msg->id.view(), "bad");
  const auto text = pelmoran::ext_unlock::write_reply_line(reply);
  const auto again = pelmoran::ext_unlock::read_json_top(text.view());
  if (!again || !again->is_object) std::abort();
  const auto id = again->members.find(std::string_view("id"));
  if (id == again->members.end() || id->second != msg->id) std::abort();
  return 0;
}
