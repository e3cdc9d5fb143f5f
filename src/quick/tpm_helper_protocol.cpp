/*
 * Encodes and decodes the messages that pass between the app and the TPM helper, and maps statuses
 * to outcomes and TPM presence. A Writer appends big-endian integers, two-byte-length fields and
 * counted lists into a SecretBytes. A Reader consumes the same shapes from a span and fails on any
 * short read, so each decoder is one chain of reads that ends with done() to reject leftover
 * bytes. The decoders copy the spans they read into owned fields; decode_request does so only once
 * the whole message has checked out. Lockout facts use the same Writer and Reader, and travel as
 * the payload of a kUsable reply.
 */
#include "quick/tpm_helper_protocol.hpp"

namespace pelmoran::tpm {
namespace {

class Writer {
 public:
  // Appends a one-byte span over the local copy of the value.
  void byte(std::uint8_t value) { out_.append(std::span(&value, 1)); }
  // Writes only the low 16 bits, high byte first; 0x1234 becomes 0x12 then 0x34.
  void u16(std::size_t value) {
    byte(static_cast<std::uint8_t>(value >> 8));
    byte(static_cast<std::uint8_t>(value));
  }
  // Writes two halves through u16, high half first; 0x01020304 becomes 01 02 03 04.
  void u32(std::uint32_t value) {
    u16(value >> 16);
    u16(value & 0xFFFF);
  }
  // A field of up to 64 KiB; callers keep within the message limit.
  void field(std::span<const std::uint8_t> bytes) {
    u16(bytes.size());
    out_.append(bytes);
  }
  void text(std::string_view value) {
    field({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  template <class Range>
  void fields(const Range& list, auto bytes_of) {
    u16(list.size());
    for (const auto& item : list) field(bytes_of(item));
  }
  secret::SecretBytes take() { return std::move(out_); }

 private:
  secret::SecretBytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
  // Every read moves in_ forward only when it succeeds.
  bool byte(std::uint8_t& value) {
    if (in_.empty()) return false;
    value = in_.front();
    in_ = in_.subspan(1);
    return true;
  }
  bool u16(std::size_t& value) {
    std::uint8_t hi = 0;
    std::uint8_t lo = 0;
    if (!byte(hi) || !byte(lo)) return false;
    // Bytes 0x01 then 0x00 read as 256.
    value = (std::size_t{hi} << 8) | lo;
    return true;
  }
  bool u32(std::uint32_t& value) {
    std::size_t hi = 0;
    std::size_t lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    value = static_cast<std::uint32_t>((hi << 16) | lo);
    return true;
  }
  bool field(std::span<const std::uint8_t>& bytes) {
    std::size_t size = 0;
    // The length is checked against the bytes still left before slicing, so a length past the end
    // fails instead of reading beyond the input.
    if (!u16(size) || size > in_.size()) return false;
    bytes = in_.first(size);
    in_ = in_.subspan(size);
    return true;
  }
  bool text(std::string& value) {
    std::span<const std::uint8_t> bytes;
    if (!field(bytes)) return false;
    value.assign(bytes.begin(), bytes.end());
    return true;
  }
  // A count, then that many fields; each takes two bytes at least.
  bool fields(std::vector<std::span<const std::uint8_t>>& list) {
    std::size_t count = 0;
    // Bounding the count by half the remaining bytes rejects a huge count before resize allocates
    // for it. With 10 bytes left, at most 5 fields are allowed, since even an empty field takes
    // its two length bytes.
    if (!u16(count) || count > in_.size() / 2) return false;
    list.resize(count);
    for (auto& item : list) {
      if (!field(item)) return false;
    }
    return true;
  }
  // Every decoder checks this last, so trailing bytes make the message garbage.
  bool done() const { return in_.empty(); }

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace

bool tcti_supported(std::string_view tcti) {
  // The name is the text before the first colon. With no colon, find gives npos and substr keeps
  // the whole string. "swtpm:port=2321" gives "swtpm", and a bare "swtpm" passes as it is.
  const std::string_view name = tcti.substr(0, tcti.find(':'));
  return name == "device" || name == "swtpm" || name == "mssim";
}

std::expected<void, quick_store::PinUnwrapError> outcome_of(std::uint8_t status) {
  using quick_store::PinUnwrapError;
  // Status 0 is success. failed_status adds 1 to the error's value, so subtracting 1 here gets it
  // back. Anything above failed_status(kFailed) collapses to kFailed.
  if (status == kDone) return {};
  if (status > failed_status(PinUnwrapError::kFailed)) {
    return std::unexpected(PinUnwrapError::kFailed);
  }
  return std::unexpected(static_cast<PinUnwrapError>(status - 1));
}

std::size_t ciphertexts_to_ask(std::span<const quick_store::Bytes> ciphertexts) {
  std::size_t asked = 0;
  while (asked < ciphertexts.size() && ciphertexts[asked].size() <= kMaxCiphertextSize) ++asked;
  return asked;
}

std::uint8_t presence_status(store::TpmPresence presence) {
  using quick_store::PinUnwrapError;
  // kNotNow leaves the switch and ends as kFailed, and so would any value outside the enum.
  switch (presence) {
    case store::TpmPresence::kUsable:
      return kDone;
    case store::TpmPresence::kAbsent:
      return failed_status(PinUnwrapError::kGone);
    case store::TpmPresence::kNotNow:
      break;
  }
  return failed_status(PinUnwrapError::kFailed);
}

store::TpmPresence presence_of(std::uint8_t status) {
  const auto outcome = outcome_of(status);
  if (outcome) return store::TpmPresence::kUsable;
  // Only a TPM that was judged absent stays so; anything else is looked at again.
  return outcome.error() == quick_store::PinUnwrapError::kGone ? store::TpmPresence::kAbsent
                                                               : store::TpmPresence::kNotNow;
}

secret::SecretBytes encode_request(const HelperRequest& request) {
  Writer out;
  // The order of writes must match the order of reads in decode_request field for field; any
  // difference makes every request garbage.
  out.byte(kProtocolVersion);
  out.byte(static_cast<std::uint8_t>(request.op));
  out.byte(request.flags);
  out.u32(request.parent);
  out.text(request.tcti);
  out.field(request.key_blob);
  out.field(request.usage_auth.span());
  out.fields(request.ciphertexts, [](const auto& bytes) { return std::span(bytes); });
  return out.take();
}

std::expected<HelperRequest, RequestError> decode_request(std::span<const std::uint8_t> bytes) {
  // The size limit is checked before anything is read.
  if (bytes.size() > kMessageLimit) return std::unexpected(RequestError::kGarbage);
  Reader in(bytes);
  std::uint8_t version = 0;
  if (!in.byte(version)) return std::unexpected(RequestError::kGarbage);
  // Whatever follows may be laid out otherwise: told apart, so that the app can say so.
  if (version != kProtocolVersion) return std::unexpected(RequestError::kOtherVersion);
  HelperRequest request;
  std::uint8_t op = 0;
  std::span<const std::uint8_t> key_blob;
  std::span<const std::uint8_t> auth;
  std::vector<std::span<const std::uint8_t>> ciphertexts;
  // The op range check relies on kUsable through kDecrypt being the contiguous values 1 to 3. The
  // final comparison of two booleans rejects both a decryption with no ciphertexts and any other
  // op that carries some.
  if (!in.byte(op) || op < static_cast<std::uint8_t>(HelperOp::kUsable) ||
      op > static_cast<std::uint8_t>(HelperOp::kDecrypt) || !in.byte(request.flags) ||
      !in.u32(request.parent) || !in.text(request.tcti) || !in.field(key_blob) || !in.field(auth) ||
      !in.fields(ciphertexts) || !in.done() ||
      // Ciphertexts belong to a decryption, which has one at least.
      (op == static_cast<std::uint8_t>(HelperOp::kDecrypt)) == ciphertexts.empty()) {
    return std::unexpected(RequestError::kGarbage);
  }
  request.op = static_cast<HelperOp>(op);
  // Copies happen only after every read and check has passed. The usage authorization goes into a
  // SecretBytes, not a plain vector.
  request.key_blob.assign(key_blob.begin(), key_blob.end());
  request.usage_auth = secret::SecretBytes(auth);
  for (const auto ciphertext : ciphertexts) {
    request.ciphertexts.emplace_back(ciphertext.begin(), ciphertext.end());
  }
  return request;
}

secret::SecretBytes encode_reply(const HelperReply& reply) {
  Writer out;
  out.byte(kProtocolVersion);
  out.byte(reply.status);
  out.field(reply.payload.span());
  // Each plaintext becomes its own length-prefixed field, in the order the ciphertexts were
  // opened.
  out.fields(reply.plaintexts, [](const secret::SecretBytes& bytes) { return bytes.span(); });
  out.field(reply.key_blob);
  // The line count is a single byte. The helper keeps at most 16 lines, well within it.
  out.byte(static_cast<std::uint8_t>(reply.lines.size()));
  for (const auto& line : reply.lines) {
    out.text(line.context);
    out.text(line.text);
  }
  return out.take();
}

std::optional<HelperReply> decode_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMessageLimit) return std::nullopt;
  Reader in(bytes);
  HelperReply reply;
  std::uint8_t version = 0;
  std::span<const std::uint8_t> payload;
  std::vector<std::span<const std::uint8_t>> plaintexts;
  std::span<const std::uint8_t> key_blob;
  std::uint8_t count = 0;
  // A wrong version here gives nullopt like any other fault; only request decoding tells another
  // version apart.
  if (!in.byte(version) || version != kProtocolVersion || !in.byte(reply.status) ||
      !in.field(payload) || !in.fields(plaintexts) || !in.field(key_blob) || !in.byte(count)) {
    return std::nullopt;
  }
  reply.payload = secret::SecretBytes(payload);
  for (const auto plaintext : plaintexts) reply.plaintexts.emplace_back(plaintext);
  reply.key_blob.assign(key_blob.begin(), key_blob.end());
  // The count says how many context and text pairs follow. The done() check after the loop rejects
  // anything left over.
  for (std::uint8_t i = 0; i < count; ++i) {
    HelperLine line;
    if (!in.text(line.context) || !in.text(line.text)) return std::nullopt;
    reply.lines.push_back(std::move(line));
  }
  if (!in.done()) return std::nullopt;
  return reply;
}

bool answers(const HelperRequest& request, const HelperReply& reply) {
  // Only a decryption asks for plaintexts; for every other op, asked is 0.
  const std::size_t asked = request.op == HelperOp::kDecrypt ? request.ciphertexts.size() : 0;
  const std::size_t given = reply.plaintexts.size();
  // With two ciphertexts asked, a kDone reply must hold exactly 2 plaintexts, and a failed reply 0
  // or 1. When asked is 0, both branches allow only an empty list.
  return reply.status == kDone ? given == asked : given < asked || given == 0;
}

std::vector<std::uint8_t> encode_lockout_facts(const LockoutFacts& facts) {
  Writer out;
  // Each fact is a presence byte, 1 or 0, then a four-byte value that is 0 when the fact is
  // absent. That makes 15 bytes for the three facts.
  for (const auto& value : {facts.permanent, facts.max_tries, facts.interval_secs}) {
    out.byte(value ? 1 : 0);
    out.u32(value.value_or(0));
  }
  const auto bytes = out.take();
  return {bytes.span().begin(), bytes.span().end()};
}

std::optional<LockoutFacts> decode_lockout_facts(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  LockoutFacts facts;
  for (auto* value : {&facts.permanent, &facts.max_tries, &facts.interval_secs}) {
    std::uint8_t present = 0;
    std::uint32_t number = 0;
    // Any presence byte other than 0 or 1 fails. Under presence 0 the number is still read, so the
    // layout stays fixed, and then dropped.
    if (!in.byte(present) || present > 1 || !in.u32(number)) return std::nullopt;
    if (present == 1) *value = number;
  }
  if (!in.done()) return std::nullopt;
  return facts;
}

}  // namespace pelmoran::tpm
