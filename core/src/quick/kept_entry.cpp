/*
 * Stores one kept entry as JSON text in a KeptEntrySlot and turns that text back into a KeptEntry.
 * Encoding writes the six fields in a fixed order; decoding feeds the scanner's events to
 * EntryEvents, which accepts one top-level object holding each field once with its type and skips
 * any other member. The slot functions read or change its text under the slot's mutex and encode
 * or decode outside it. A closed slot stays empty and later writes drop their text.
 */
#include "quick/kept_entry.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "json/scanner.hpp"
#include "json/secret_writer.hpp"
#include "text/utf8.hpp"

namespace pelmoran::quick {
namespace {

// The order of kEntryKeys matches this enum, and each field's index is also its bit in given_.
enum class EntryField : std::uint8_t { kAccountId, kSecret, kVerifier, kTries, kAt, kLimitSecs };
constexpr std::array<std::string_view, 6> kEntryKeys = {
    "account_id", "secret", "verifier", "tries", "at", "limit_secs",
};
// Six bits, one per key of kEntryKeys, all set only once every field appeared.
constexpr std::uint8_t kAllFields = 0b111111;

// Fills an entry from the events of its text; members that are not fields are skipped whatever
// they hold.
class EntryEvents final : public json::JsonEvents {
 public:
  // Nulls, booleans and numbers that are not unsigned integers are accepted only as the value of
  // an unknown top-level member or inside a nested value; no field takes them.
  bool null_value() override { return skippable_scalar(); }
  bool boolean(bool) override { return skippable_scalar(); }
  bool other_number(std::string_view) override { return skippable_scalar(); }
  // Inside a nested value the number is ignored; at the top level it must answer a numeric field's
  // key, so a text field given a number, or tries above 4294967295, fails the decode.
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
  // Only the three text fields take strings; a string under tries, at or limit_secs fails.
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
  // A top-level array fails, so the entry must be an object.
  bool start_array() override {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Keys below the top level belong to skipped values. A top-level key matching no field marks its
  // value to be skipped, and a field named twice fails the decode rather than letting the later
  // value win.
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
  // At depth 1 the scalar must answer an unknown key and clears it; at depth 0 it is a bare
  // top-level value and fails.
  bool skippable_scalar() {
    if (depth_ == 1 && pending_ == Pending::kUnknown) {
      pending_ = Pending::kNone;
      return true;
    }
    return depth_ > 1;
  }
  // A nested value opens only under an unknown key, so a field given an object fails; at depth 0 a
  // second top-level value fails.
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

  // 0 is outside any value, 1 inside the entry's object, and more inside a skipped member.
  std::size_t depth_ = 0;
  bool opened_ = false;
  std::uint8_t given_ = 0;
  EntryField field_ = EntryField::kAccountId;
  // What the next top-level value answers: a field's key, an unknown key, or no key.
  Pending pending_ = Pending::kNone;
};

}  // namespace

// Text that is not valid UTF-8 yields none before anything is written; the numbers go out widened
// to 64 bits.
std::optional<secret::SecretString> encode_kept_entry(const KeptEntry& entry) {
  for (const auto* text : {&entry.account_id, &entry.secret, &entry.verifier}) {
    if (!text::is_valid_utf8(text->view())) return std::nullopt;
  }
  auto key = [](EntryField field) { return kEntryKeys[static_cast<std::size_t>(field)]; };
  json::SecretWriter out;
  out.begin_object()
      .key(key(EntryField::kAccountId))
      .string(entry.account_id.view())
      .key(key(EntryField::kSecret))
      .string(entry.secret.view())
      .key(key(EntryField::kVerifier))
      .string(entry.verifier.view())
      .key(key(EntryField::kTries))
      .number(std::uint64_t{entry.tries})
      .key(key(EntryField::kAt))
      .number(std::uint64_t{entry.at})
      .key(key(EntryField::kLimitSecs))
      .number(std::uint64_t{entry.limit_secs})
      .end_object();
  auto text = out.take();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<KeptEntry> decode_kept_entry(std::string_view text) {
  json::JsonScanner scanner(text);
  EntryEvents events;
  // The scanner must read one value with only whitespace after it, and all six fields must have
  // been set.
  if (!scanner.read_value(events) || !scanner.only_whitespace_left() || !events.complete()) {
    return std::nullopt;
  }
  return std::move(events.entry);
}

// The text is copied under the slot's mutex and decoded after releasing it, then the copy is
// cleared; text that does not decode is removed, so later reads find nothing.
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

// Encoding happens before the lock and fails with nothing stored; a closed slot keeps nothing yet
// still reports true, and the encoded text is wiped either way.
bool write_kept_entry(KeptEntrySlot& slot, const KeptEntry& entry) {
  auto text = encode_kept_entry(entry);
  if (!text) return false;
  {
    const std::lock_guard lock(slot.mutex_);
    // The old buffer wipes itself as it is replaced.
    if (!slot.closed_) slot.text_.emplace(text->bytes());
  }
  text->wipe();
  return true;
}

// Each text is built anew from its view, so the copy holds its own buffers.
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

// Leaves the slot open, so a later write fills it again, unlike close_kept_entry.
void clear_kept_entry(KeptEntrySlot& slot) {
  const std::lock_guard lock(slot.mutex_);
  slot.text_.reset();
}

// After this every write_kept_entry keeps nothing while still returning true.
void close_kept_entry(KeptEntrySlot& slot) {
  const std::lock_guard lock(slot.mutex_);
  slot.text_.reset();
  slot.closed_ = true;
}

}  // namespace pelmoran::quick
