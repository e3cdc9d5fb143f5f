/*
 * Turns one request line into a Msg and answers it against an ExtUnlockState. decode_msg first has
 * read_fields check the whole line and collect the five named fields, from an object by name or
 * from an array by position. It then reparses with read_json_top to copy "id" as JSON text and
 * checks each remaining field's type. answer dispatches on "op" and builds a reply map that starts
 * with the id; a missing field or an unknown op gives "bad". answer_ext_line answers any line that
 * does not decode with "bad" and a null id.
 */
#include "ext_unlock/pipe_protocol.hpp"

#include <utility>

#include "codec/codec.hpp"
#include "json/field_reader.hpp"

namespace pelmoran::ext_unlock {
namespace {

using json::FieldReadError;
using json::read_fields;
using json::ReadFields;
using json::RepeatRule;
using json::SecretJson;

// The order here is also each field's position in the array form, e.g. "since" comes third.
constexpr std::string_view kNames[] = {"id", "op", "since", "k", "w"};
// Indexes both kNames and read.values, so it must keep the same order as kNames.
enum Field : std::size_t { kId, kOp, kSince, kK, kW };

constexpr std::string_view kBad = "bad";

// Present and not null.
const SecretJson* given(const ReadFields& read, Field field) {
  // A JSON null counts as absent, so {"op":null} is treated like a request with no op.
  const auto& value = read.values[field];
  return value && !value->is_null() ? &*value : nullptr;
}

// Absent or null gives none, a non-string gives kWrongType, and a string is moved out of `read`
// rather than copied.
std::expected<std::optional<SecretJson::string_t>, MsgError> take_text(ReadFields& read,
                                                                       Field field) {
  if (!given(read, field)) return std::nullopt;
  if (!read.values[field]->is_string()) return std::unexpected(MsgError::kWrongType);
  return std::move(read.values[field]->get_ref<SecretJson::string_t&>());
}

JsonText text_of(std::string_view text) { return json_string(text); }

JsonText text_of(std::uint64_t value) { return JsonText(std::to_string(value)); }

JsonText text_of(bool value) { return JsonText(value ? "true" : "false"); }

ReplyMembers reply_with_id(const JsonText& id) {
  ReplyMembers reply;
  reply.emplace(JsonText("id"), id);
  return reply;
}

ReplyMembers answer(ExtUnlockState& state, const Clock& clock, const Msg& msg) {
  // `bad` covers missing fields and unknown ops. `error` passes a state error's own code through,
  // e.g. "used" or "closed".
  const auto bad = [&] { return ext_error_reply(msg.id.view(), kBad); };
  const auto error = [&](ExtUnlockError e) { return ext_error_reply(msg.id.view(), to_string(e)); };
  if (!msg.op) return bad();
  const std::string_view op = *msg.op;
  if (op == "state") {
    const ExtUnlockStatus status = state.ext_unlock_status(clock.monotonic_ms());
    const bool near = state.phone_near_for_extension();
    ReplyMembers reply = reply_with_id(msg.id);
    reply[JsonText("gen")] = text_of(status.generation);
    reply[JsonText("near")] = text_of(near);
    reply[JsonText("open")] = text_of(status.open);
    reply[JsonText("ready")] = text_of(status.ready);
    return reply;
  }
  if (op == "wait") {
    if (!msg.since) return bad();
    // The generation reported is the one wait_ext_change returns, while "open" is read afterwards
    // at the current clock.
    const std::uint64_t generation = state.wait_ext_change(*msg.since);
    const ExtUnlockStatus status = state.ext_unlock_status(clock.monotonic_ms());
    ReplyMembers reply = reply_with_id(msg.id);
    reply[JsonText("gen")] = text_of(generation);
    reply[JsonText("open")] = text_of(status.open);
    return reply;
  }
  if (op == "wrap") {
    if (!msg.k) return bad();
    auto wrapped = state.wrap_extension_key(msg.k->view());
    if (!wrapped) return error(wrapped.error());
    ReplyMembers reply = reply_with_id(msg.id);
    reply[JsonText("w")] = text_of(*wrapped);
    return reply;
  }
  if (op == "unwrap") {
    if (!msg.w) return bad();
    const std::int64_t now_ms = clock.monotonic_ms();
    const auto key = state.unwrap_extension_key(*msg.w, now_ms);
    if (!key) return error(key.error());
    std::string text = codec::base64url_encode(key->span());
    ReplyMembers reply = reply_with_id(msg.id);
    reply[JsonText("k")] = text_of(text);
    // The whole capacity is wiped, not just the size, so the encoded key does not linger in any
    // part of the buffer.
    secret::wipe(text.data(), text.capacity());
    return reply;
  }
  return bad();
}

}  // namespace

std::string_view to_string(MsgError error) {
  switch (error) {
    case MsgError::kMalformed:
      return "malformed JSON";
    case MsgError::kNotContainer:
      return "neither object nor array";
    case MsgError::kRepeated:
      return "repeated field";
    case MsgError::kTooMany:
      return "too many elements";
    case MsgError::kWrongType:
      return "wrong type";
  }
  return "unknown";
}

std::expected<Msg, MsgError> decode_msg(std::string_view line) {
  // Anything already taken from the line, the "k" text included, wipes itself on every return.
  // "id" is only checked as JSON here and taken as written below.
  auto read = read_fields(line, kNames, RepeatRule::kFieldsOnly, kId);
  if (!read) {
    switch (read.error()) {
      case FieldReadError::kNotContainer:
        return std::unexpected(MsgError::kNotContainer);
      case FieldReadError::kRepeated:
        return std::unexpected(MsgError::kRepeated);
      case FieldReadError::kTooMany:
        return std::unexpected(MsgError::kTooMany);
      case FieldReadError::kMalformed:
        break;
    }
    return std::unexpected(MsgError::kMalformed);
  }
  Msg msg;
  // The line is parsed a second time so that "id" is kept as JSON text. In the array form it is
  // the first element; an empty array leaves it null.
  auto top = read_json_top(line);
  if (!top) return std::unexpected(MsgError::kMalformed);
  if (top->is_object) {
    if (const auto it = top->members.find(kNames[kId]); it != top->members.end()) {
      msg.id = std::move(it->second);
    }
  } else if (!top->elements.empty()) {
    msg.id = std::move(top->elements.front());
  }
  auto op = take_text(*read, kOp);
  if (!op) return std::unexpected(op.error());
  if (*op) msg.op = std::string((*op)->view());
  // Any value that as_u64 does not accept is reported as kWrongType.
  if (const SecretJson* since = given(*read, kSince)) {
    const auto value = json::as_u64(*since);
    if (!value) return std::unexpected(MsgError::kWrongType);
    msg.since = *value;
  }
  auto k = take_text(*read, kK);
  if (!k) return std::unexpected(k.error());
  // "k" is moved so it stays in its wiping string. "op" and "w" are copied into plain strings.
  if (*k) msg.k = std::move(**k);
  auto w = take_text(*read, kW);
  if (!w) return std::unexpected(w.error());
  if (*w) msg.w = std::string((*w)->view());
  return msg;
}

ReplyMembers answer_ext_request(ExtUnlockState& state, const Clock& clock, const Msg& msg) {
  return answer(state, clock, msg);
}

ReplyMembers answer_ext_line(ExtUnlockState& state, const Clock& clock, std::string_view line) {
  const auto msg = decode_msg(line);
  // A line that does not decode has no id that can be relied on, so the reply carries null.
  if (!msg) return ext_error_reply("null", kBad);
  return answer(state, clock, *msg);
}

}  // namespace pelmoran::ext_unlock
