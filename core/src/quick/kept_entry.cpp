#include "quick/kept_entry.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include "json/scanner.hpp"
#include "text/utf8.hpp"

namespace pelmoran::quick {
namespace {

enum class EntryField : std::uint8_t { kAccountId, kSecret, kVerifier, kTries, kAt, kLimitSecs };
constexpr std::array<std::string_view, 6> kEntryKeys = {
    "account_id", "secret", "verifier", "tries", "at", "limit_secs",
};
constexpr std::uint8_t kAllFields = 0b111111;

void append_json_string(secret::SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_number(secret::SecretString& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_key(secret::SecretString& out, EntryField field) {
  if (field != EntryField::kAccountId) out.push_back(',');
  append_json_string(out, kEntryKeys[static_cast<std::size_t>(field)]);
  out.push_back(':');
}

// Fills an entry from the events of its text; members that are not fields are skipped whatever
// they hold.
class EntryEvents final : public json::JsonEvents {
 public:
  bool null_value() override { return skippable_scalar(); }
  bool boolean(bool) override { return skippable_scalar(); }
  bool other_number(std::string_view) override { return skippable_scalar(); }
  bool unsigned_number(std::uint64_t value) override {
    if (depth_ > 1) return true;
    const Pending pending = take_pending();
    if (pending != Pending::kField) return pending == Pending::kUnknown;
    switch (field_) {
      case EntryField::kTries:
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
        entry.tries = static_cast<std::uint32_t>(value);
        return true;
      case EntryField::kAt:
        entry.at = value;
        return true;
      case EntryField::kLimitSecs:
        entry.limit_secs = value;
        return true;
      default:
        return false;
    }
  }
  bool string(secret::SecretString&& value) override {
    if (depth_ > 1) return true;
    const Pending pending = take_pending();
    if (pending != Pending::kField) return pending == Pending::kUnknown;
    switch (field_) {
      case EntryField::kAccountId:
        entry.account_id = std::move(value);
        return true;
      case EntryField::kSecret:
        entry.secret = std::move(value);
        return true;
      case EntryField::kVerifier:
        entry.verifier = std::move(value);
        return true;
      default:
        return false;
    }
  }
  bool start_object() override { return open(); }
  bool start_array() override {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(secret::SecretString&& name) override {
    if (depth_ > 1) return true;
    pending_ = Pending::kUnknown;
    for (std::size_t i = 0; i < kEntryKeys.size(); ++i) {
      if (kEntryKeys[i] != name.view()) continue;
      const auto bit = static_cast<std::uint8_t>(1u << i);
      if ((given_ & bit) != 0) return false;
      given_ |= bit;
      field_ = static_cast<EntryField>(i);
      pending_ = Pending::kField;
    }
    return true;
  }

  bool complete() const { return given_ == kAllFields; }

  KeptEntry entry;

 private:
  enum class Pending : std::uint8_t { kNone, kField, kUnknown };

  Pending take_pending() { return std::exchange(pending_, Pending::kNone); }
  bool skippable_scalar() {
    if (depth_ == 1 && pending_ == Pending::kUnknown) {
      pending_ = Pending::kNone;
      return true;
    }
    return depth_ > 1;
  }
  bool open() {
    if (depth_ == 1) {
      if (take_pending() != Pending::kUnknown) return false;
    } else if (depth_ == 0 && opened_) {
      return false;
    }
    opened_ = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool opened_ = false;
  std::uint8_t given_ = 0;
  EntryField field_ = EntryField::kAccountId;
  Pending pending_ = Pending::kNone;
};

}  // namespace

std::optional<secret::SecretString> encode_kept_entry(const KeptEntry& entry) {
  for (const auto* text : {&entry.account_id, &entry.secret, &entry.verifier}) {
    if (!text::is_valid_utf8(text->view())) return std::nullopt;
  }
  secret::SecretString out;
  out.push_back('{');
  append_key(out, EntryField::kAccountId);
  append_json_string(out, entry.account_id.view());
  append_key(out, EntryField::kSecret);
  append_json_string(out, entry.secret.view());
  append_key(out, EntryField::kVerifier);
  append_json_string(out, entry.verifier.view());
  append_key(out, EntryField::kTries);
  append_number(out, entry.tries);
  append_key(out, EntryField::kAt);
  append_number(out, entry.at);
  append_key(out, EntryField::kLimitSecs);
  append_number(out, entry.limit_secs);
  out.push_back('}');
  return out;
}

std::optional<KeptEntry> decode_kept_entry(std::string_view text) {
  json::JsonScanner scanner(text);
  EntryEvents events;
  if (!scanner.read_value(events) || !scanner.only_whitespace_left() || !events.complete()) {
    return std::nullopt;
  }
  return std::move(events.entry);
}

std::optional<KeptEntry> read_kept_entry(KeptEntrySlot& slot) {
  secret::SecretBytes copy;
  {
    const std::lock_guard lock(slot.mutex_);
    if (!slot.text_) return std::nullopt;
    copy = slot.text_->clone();
  }
  auto entry =
      decode_kept_entry(std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size()));
  copy.clear();
  if (!entry) clear_kept_entry(slot);
  return entry;
}

bool write_kept_entry(KeptEntrySlot& slot, const KeptEntry& entry) {
  auto text = encode_kept_entry(entry);
  if (!text) return false;
  {
    const std::lock_guard lock(slot.mutex_);
    // The old buffer wipes itself as it is replaced.
    slot.text_.emplace(text->bytes());
    ++slot.version_;
  }
  text->wipe();
  return true;
}

KeptEntry clone_kept_entry(const KeptEntry& entry) {
  return KeptEntry{
      secret::SecretString(entry.account_id.view()),
      secret::SecretString(entry.secret.view()),
      secret::SecretString(entry.verifier.view()),
      entry.tries,
      entry.at,
      entry.limit_secs,
  };
}

bool kept_entry_matches(std::string_view account_id, KeptEntry entry) {
  return entry.account_id.view() == account_id;
}

void clear_kept_entry(KeptEntrySlot& slot) {
  const std::lock_guard lock(slot.mutex_);
  slot.text_.reset();
  ++slot.version_;
}

std::unique_lock<std::mutex> hold_kept_entry(KeptEntrySlot& slot) {
  return std::unique_lock(slot.turn_);
}

std::uint64_t kept_entry_version(KeptEntrySlot& slot) {
  const std::lock_guard lock(slot.mutex_);
  return slot.version_;
}

}  // namespace pelmoran::quick
