/*
 * Checks that SecretBytes is move-only, cloned deeply and zero-filled when sized, and that it
 * keeps its content through growth. It also checks that SecretString's wipe, destructor and
 * assignment leave no old short text in the object's own bytes. contains scans the raw bytes of
 * the string object for the old text.
 */
#include "secret/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace pelmoran::secret {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

bool contains(std::span<const unsigned char> haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndCloneIsDeep) {
  const std::uint8_t raw[] = {1, 2, 3, 4};
  SecretBytes a(raw);
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_EQ(b.size(), 4u);
  SecretBytes c = b.clone();
  // Writing to the clone leaves b unchanged, so clone copied the bytes.
  c[0] = 9;
  EXPECT_EQ(b[0], 1);
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 4u);
}

TEST(SecretBytes, StartsZeroedAndGrowsKeepingContent) {
  SecretBytes s(3);
  EXPECT_EQ(s[0] | s[1] | s[2], 0);
  s[1] = 7;
  // Growing from 3 to 4096 bytes moves to a new block; the byte set earlier must come along.
  s.resize(4096);
  EXPECT_EQ(s[1], 7);
  const std::uint8_t more[] = {5};
  s.append(more);
  EXPECT_EQ(s.size(), 4097u);
  EXPECT_EQ(s[4096], 5);
}

// A short text lives inside the string object itself, where no allocator sees it: the wipe must
// reach it there, also when the string has since grown onto the heap.
TEST(SecretString, WipeLeavesNoShortTextInTheObject) {
  SecretString pin = "4821";
  pin.wipe();
  EXPECT_TRUE(pin.empty());
  auto* object = reinterpret_cast<const unsigned char*>(&pin);
  EXPECT_FALSE(contains({object, sizeof pin}, "4821"));

  SecretString grown = "9137";
  // Growing onto the heap leaves the old in-object copy behind unless wipe reaches it.
  grown += std::string(64, 'x');
  grown.wipe();
  object = reinterpret_cast<const unsigned char*>(&grown);
  EXPECT_FALSE(contains({object, sizeof grown}, "9137"));
}

TEST(SecretString, DestructorWipesTheInObjectBuffer) {
  // Placement new into a plain byte buffer lets the test read those bytes after the destructor has
  // run.
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* s = new (storage) SecretString("7302");
  ASSERT_TRUE(contains(storage, "7302"));
  s->~SecretString();
  EXPECT_FALSE(contains(storage, "7302"));
}

TEST(SecretString, AssignmentWipesTheOldShortText) {
  SecretString s = "5566";
  // Assigning a longer text must wipe the old short one before the buffer is reused.
  s = SecretString(std::string_view(std::string(40, 'y')));
  auto* object = reinterpret_cast<const unsigned char*>(&s);
  EXPECT_FALSE(contains({object, sizeof s}, "5566"));
  EXPECT_EQ(s.view(), std::string(40, 'y'));
}

TEST(Wipe, ZeroesEveryByte) {
  unsigned char buf[33];
  std::memset(buf, 0xa5, sizeof buf);
  wipe(buf, sizeof buf);
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](unsigned char b) { return b == 0; }));
  wipe(nullptr, 0);  // harmless
}

}  // namespace
}  // namespace pelmoran::secret
