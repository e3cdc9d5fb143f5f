#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "secret/secret_bytes.hpp"

namespace pelmoran::quick {

struct KeptEntry {
  secret::SecretString account_id;
  secret::SecretString secret;
  secret::SecretString verifier;
  // Wrong PINs since the keep or the last right PIN as the entry last saw them. The account's one
  // count is the keeper's (Keeper::known_tries), which the record and what is owed to it hold
  // too; the entry is judged on the higher of the two and written with it, never added to it.
  std::uint32_t tries = 0;
  std::uint64_t at = 0;
  std::uint64_t limit_secs = 0;

  bool operator==(const KeptEntry&) const = default;
};

// The one process-wide kept entry, held by quick unlock's Keeper. It never holds a live record,
// only the entry's compact JSON text in a buffer of exactly its length, and every buffer that
// held that text is wiped before it is freed. Each operation takes the mutex itself; it exists
// empty without any set-up. A read that decides a write is made under the keeper's turn.
class KeptEntrySlot {
 public:
  KeptEntrySlot() = default;
  KeptEntrySlot(const KeptEntrySlot&) = delete;
  KeptEntrySlot& operator=(const KeptEntrySlot&) = delete;

 private:
  friend std::optional<KeptEntry> read_kept_entry(KeptEntrySlot& slot);
  friend bool write_kept_entry(KeptEntrySlot& slot, const KeptEntry& entry);
  friend void clear_kept_entry(KeptEntrySlot& slot);
  // At quit, without the keeper's turn (whose holder may be waiting on the key service): the entry
  // goes, and what work still in flight writes afterwards is accepted and kept nowhere.
  void close_kept_entry(KeptEntrySlot& slot);
  friend void close_kept_entry(KeptEntrySlot& slot);
  friend struct KeptEntrySlotPeer;  // tests look at and plant the held text

  std::mutex mutex_;
  std::optional<secret::SecretBytes> text_;
  bool closed_ = false;
};

// The held entry as a fresh value, or nothing when the slot is empty or its text does not
// decode (the slot is then cleared).
std::optional<KeptEntry> read_kept_entry(KeptEntrySlot& slot);
// Stores the entry's text in place of whatever was held; false, with the slot untouched, when the
// entry cannot be encoded.
bool write_kept_entry(KeptEntrySlot& slot, const KeptEntry& entry);
KeptEntry clone_kept_entry(const KeptEntry& entry);
// Byte for byte, case counting; takes the entry over.
bool kept_entry_matches(std::string_view account_id, KeptEntry entry);
void clear_kept_entry(KeptEntrySlot& slot);
// At quit, without the keeper's turn (whose holder may be waiting on the key service): the entry
// goes, and what work still in flight writes afterwards is accepted and kept nowhere.
void close_kept_entry(KeptEntrySlot& slot);

// The entry's text: {"account_id":…,"secret":…,"verifier":…,"tries":…,"at":…,"limit_secs":…}
// without whitespace. Nothing for a text that is not valid UTF-8, which could not be read back.
std::optional<secret::SecretString> encode_kept_entry(const KeptEntry& entry);
// Keys in any order, unknown keys skipped whatever they hold, whitespace around the object.
std::optional<KeptEntry> decode_kept_entry(std::string_view text);

}  // namespace pelmoran::quick
