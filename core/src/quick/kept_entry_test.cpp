/*
 * Tests the kept-entry slot and its JSON text: the exact compact encoding and its round trip,
 * replacing and clearing, refusing an entry that cannot be encoded, emptying the slot on any
 * malformed text, tolerant reading of extra keys and whitespace, byte-exact account matching,
 * clone independence, and that no freed heap block still holds the text. KeptEntrySlotPeer, a
 * friend of the slot, reads and plants the held bytes directly. Tests can then check the stored
 * text and feed in texts that write_kept_entry would never produce. HeapWatch counts freed blocks
 * that still hold marker strings. The last test checks the watch itself, so that the zero-dirty
 * results above carry weight.
 */
#include "quick/kept_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fakes/heap_watch.hpp"

namespace pelmoran::quick {

// Named as a friend by KeptEntrySlot, so it reaches text_ and the slot's own operations are
// bypassed.
struct KeptEntrySlotPeer {
  static std::optional<std::string> held(KeptEntrySlot& slot) {
    // An empty slot gives nullopt, which keeps it apart from a slot that holds an empty text.
    if (!slot.text_) return std::nullopt;
    // The copy is a plain std::string, freed unwiped, so the heap test never calls this inside its
    // watch.
    return std::string(reinterpret_cast<const char*>(slot.text_->data()), slot.text_->size());
  }
  static void plant(KeptEntrySlot& slot, std::string_view text) {
    // Stores any bytes without encoding them, replacing whatever was held, so tests can plant
    // texts that encode_kept_entry would never produce.
    slot.text_.emplace(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

namespace {

using Peer = KeptEntrySlotPeer;

// Counters default to zero, so entry("a", "s", "v") is a fresh entry with no tries, time or limit.
KeptEntry entry(std::string_view account, std::string_view secret, std::string_view verifier,
                std::uint32_t tries = 0, std::uint64_t at = 0, std::uint64_t limit = 0) {
  return KeptEntry{secret::SecretString(account),
                   secret::SecretString(secret),
                   secret::SecretString(verifier),
                   tries,
                   at,
                   limit};
}

// Holds the same values as entry("a", "s", "v", 1, 2, 3), which the reading test expects back.
constexpr std::string_view kValid =
    R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3})";

// The secret mixes a quote, a backslash, a newline, a control byte, non-ASCII bytes and a slash.
// tries and at sit at the maxima of their types (4294967295 and 18446744073709551615), so the
// integers must be written in full.
TEST(KeptEntry, RoundTripsThroughItsExactCompactText) {
  KeptEntrySlot slot;
  const KeptEntry written = entry("acc-1", "se\"cr\\et\n\x01\xC3\xA9/", "ver", 4294967295u,
                                  18446744073709551615u, 1209600);
  ASSERT_TRUE(write_kept_entry(slot, written));
  EXPECT_EQ(Peer::held(slot), R"({"account_id":"acc-1","secret":"se\"cr\\et\n\u0001)"
                              "\xC3\xA9"
                              R"(/","verifier":"ver","tries":4294967295,"at":18446744073709551615,)"
                              R"("limit_secs":1209600})");
  EXPECT_EQ(read_kept_entry(slot), written);
  EXPECT_EQ(read_kept_entry(slot), written);  // a read leaves the slot as it was
}

// A write replaces the entry whatever its account, and clearing an already empty slot is harmless.
TEST(KeptEntry, WriteReplacesAnyAccountAndClearEmpties) {
  KeptEntrySlot slot;
  EXPECT_EQ(read_kept_entry(slot), std::nullopt);
  EXPECT_EQ(Peer::held(slot), std::nullopt);
  ASSERT_TRUE(write_kept_entry(slot, entry("a", "s1", "v1")));
  ASSERT_TRUE(write_kept_entry(slot, entry("b", "s2", "v2", 1, 2, 3)));
  EXPECT_EQ(read_kept_entry(slot), entry("b", "s2", "v2", 1, 2, 3));
  clear_kept_entry(slot);
  EXPECT_EQ(Peer::held(slot), std::nullopt);
  clear_kept_entry(slot);
  EXPECT_EQ(read_kept_entry(slot), std::nullopt);
}

// "s\xFF" is not valid UTF-8, so encoding yields nothing and write returns false with the held
// text byte for byte unchanged.
TEST(KeptEntry, AnEntryThatCannotBeEncodedLeavesTheSlotAlone) {
  KeptEntrySlot slot;
  ASSERT_TRUE(write_kept_entry(slot, entry("a", "s", "v")));
  const auto before = Peer::held(slot);
  EXPECT_FALSE(write_kept_entry(slot, entry("a", "s\xFF", "v")));
  EXPECT_EQ(Peer::held(slot), before);
}

// Each case breaks one rule: an unclosed object, a missing key, a duplicate key, a number beyond
// its type (2^32 for tries, 2^64 for limit_secs), a negative, minus zero or fractional number,
// trailing text or a second value, a value of the wrong type, a top-level array, empty text, null,
// and bytes before the brace.
TEST(KeptEntry, EveryMalformedTextEmptiesTheSlot) {
  const std::string_view cases[] = {
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3)",
      R"({"account_id":"a","secret":"s","tries":1,"at":2,"limit_secs":3})",
      R"({"account_id":"a","account_id":"a","secret":"s","verifier":"v","tries":1,"at":2,)"
      R"("limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":4294967296,"at":2,"limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":-2,"limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":-0,"limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":2.0,"limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":2,)"
      R"("limit_secs":18446744073709551616})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3}x)",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3}{})",
      R"({"account_id":1,"secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3})",
      R"({"account_id":null,"secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3})",
      R"({"account_id":"a","secret":["s"],"verifier":"v","tries":1,"at":2,"limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":"1","at":2,"limit_secs":3})",
      R"({"account_id":"a","secret":"s","verifier":"v","tries":{},"at":2,"limit_secs":3})",
      R"(["a","s","v",1,2,3])",
      "",
      "null",
      "\xEF\xBB\xBF{}",
  };
  // A fresh slot per case means one case's clearing cannot hide another's.
  for (const auto text : cases) {
    KeptEntrySlot slot;
    Peer::plant(slot, text);
    // Reading nothing is not enough; the next line checks that the bad text was also dropped from
    // the slot.
    EXPECT_EQ(read_kept_entry(slot), std::nullopt) << text;
    EXPECT_EQ(Peer::held(slot), std::nullopt) << text;
  }
}

TEST(KeptEntry, ReadsExtraKeysAnyOrderAndWhitespace) {
  const std::string_view cases[] = {
      kValid,
      " \r\n\t{\"limit_secs\" : 3, \"at\":2,\"tries\":1,\"verifier\":\"v\",\"secret\":\"s\","
      "\"account_id\":\"a\"}\n ",
      R"({"x":[{"y":null,"y":1e400}],"account_id":"a","x":-0,"secret":"s","verifier":"v",)"
      R"("tries":1,"z":"q","at":2,"limit_secs":3,"w":{"w":{}}})",
      R"({"\u0061ccount_id":"\u0061","secret":"s","verifier":"v","tries":1,"at":2,"limit_secs":3})",
  };
  for (const auto text : cases) {
    KeptEntrySlot slot;
    Peer::plant(slot, text);
    EXPECT_EQ(read_kept_entry(slot), entry("a", "s", "v", 1, 2, 3)) << text;
    // The planted text survives the read unchanged, so a read never re-encodes what it holds.
    EXPECT_EQ(Peer::held(slot), std::string(text)) << text;
  }
}

TEST(KeptEntry, MatchesTheAccountByteForByte) {
  EXPECT_TRUE(kept_entry_matches("acc", entry("acc", "s", "v")));
  EXPECT_FALSE(kept_entry_matches("ACC", entry("acc", "s", "v")));
  EXPECT_FALSE(kept_entry_matches("acc ", entry("acc", "s", "v")));
  EXPECT_FALSE(kept_entry_matches("ac", entry("acc", "s", "v")));
  // The view of length 4 carries the trailing NUL, so its length differs from "acc" and it does
  // not match.
  EXPECT_FALSE(kept_entry_matches(std::string_view("acc\0", 4), entry("acc", "s", "v")));
}

// Wiping the copy's secret and changing its tries leaves the original equal to a freshly built
// entry, so no buffer is shared.
TEST(KeptEntry, CloneIsIndependent) {
  const KeptEntry original = entry("a", "s", "v", 1, 2, 3);
  KeptEntry copy = clone_kept_entry(original);
  EXPECT_EQ(copy, original);
  copy.secret.wipe();
  copy.tries = 9;
  EXPECT_EQ(original, entry("a", "s", "v", 1, 2, 3));
}

// The markers are long enough to live on the heap, never in a string's in-object buffer.
constexpr std::string_view kAccount = "account-marker-0123456789";
// Same length as the other markers, each long enough that a std::string of it is heap-allocated
// where the watch can see it.
constexpr std::string_view kSecret = "secret-marker-Zq8Jw3Lx5Rt";
constexpr std::string_view kVerifier = "verifier-marker-Kp2Hs9Dn4";

// Every path that touches the text runs inside the watch: write, replace, read, match, clear,
// rewrite, plant and a failing read. None of them may free a block that still holds a marker or,
// at the text's length, any byte.
TEST(KeptEntry, FreesNoBufferThatStillHoldsTheText) {
  KeptEntrySlot slot;
  std::size_t freed = 0;
  std::size_t dirty = 0;
  std::size_t freed_of_length = 0;
  // Starts like a real text and holds the secret but is cut short, so decoding fails and the read
  // must wipe it as it clears the slot.
  const std::string truncated = "{\"secret\":\"" + std::string(kSecret) + "\",\"account_id\":\"";
  // Measured before the watch starts, so the buffer this encoding frees is not counted.
  const std::size_t text_length =
      encode_kept_entry(entry(kAccount, kSecret, kVerifier, 0, 1, 2))->size();
  {
    // Every block the slot held had exactly the text's length.
    testing::HeapWatch watch({kAccount, kSecret, kVerifier, "\"limit_secs\":"}, text_length);
    {
      const KeptEntry first = entry(kAccount, kSecret, kVerifier, 0, 1, 2);
      write_kept_entry(slot, first);
      write_kept_entry(slot, clone_kept_entry(first));  // the first text is wiped as it goes
      auto read = read_kept_entry(slot);
      // The entry is taken by value, so moving the read entry in frees its strings inside the
      // watch, where their wiping is checked.
      kept_entry_matches(kAccount, std::move(*read));
      clear_kept_entry(slot);
      write_kept_entry(slot, first);
    }
    // Replaces the last written text, making the third freed block of the text's length.
    Peer::plant(slot, truncated);
    const bool read_nothing = !read_kept_entry(slot).has_value();
    // The counts are taken before any EXPECT runs, so nothing gtest allocates is counted.
    freed = watch.freed();
    freed_of_length = watch.freed_of_length();
    dirty = watch.dirty();
    EXPECT_TRUE(read_nothing);
  }
  EXPECT_GT(freed, 6u);
  EXPECT_GE(freed_of_length, 3u);  // replaced, cleared, and replaced by the planted text
  EXPECT_EQ(dirty, 0u);
}

// Checks that the watch itself works: an unwiped std::string holding part of the secret marker
// must be counted dirty exactly once.
TEST(KeptEntry, HeapWatchSeesAnUnwipedBuffer) {
  std::size_t dirty = 0;
  {
    testing::HeapWatch watch({kSecret});
    { const std::string plain(kSecret.substr(0, 20)); }
    dirty = watch.dirty();
  }
  EXPECT_EQ(dirty, 1u);

  // At the watched length any byte left counts, marker or not; other lengths only by marker.
  constexpr std::size_t kLength = 77;
  const struct {
    std::size_t size;
    char fill;
    std::size_t dirty;
    std::size_t of_length;
  } cases[] = {{kLength, '\0', 0, 1},
               {kLength, 'x', 1, 1},
               {kLength + 1, 'x', 0, 0},
               {kLength - 1, 'x', 0, 0}};
  // At length 77, a zero-filled block counts as freed at that length but not as dirty, while an
  // 'x'-filled one is dirty. Blocks one byte longer or shorter are not the watched length and hold
  // no marker, so neither count moves.
  for (const auto& c : cases) {
    std::size_t of_length = 0;
    {
      testing::HeapWatch watch({kSecret}, kLength);
      { const std::vector<char> block(c.size, c.fill); }
      dirty = watch.dirty();
      of_length = watch.freed_of_length();
    }
    EXPECT_EQ(dirty, c.dirty) << c.size << " " << int(c.fill);
    EXPECT_EQ(of_length, c.of_length) << c.size;
  }
  {
    std::size_t one_byte_left = 0;
    {
      testing::HeapWatch watch({kSecret}, kLength);
      {
        std::vector<char> block(kLength);
        // A single nonzero byte at the end of an otherwise zeroed block of the watched length is
        // enough to make it dirty.
        block[kLength - 1] = 1;
      }
      one_byte_left = watch.dirty();
    }
    EXPECT_EQ(one_byte_left, 1u);
  }
}

}  // namespace
}  // namespace pelmoran::quick
