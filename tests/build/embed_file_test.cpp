// The embedder's output, compiled under the project's warnings (pedantic ones included): an empty
// file and one of three bytes, a NUL and 0xFF among them, come back as they stand.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern const std::uint8_t kEmbedTestEmpty[];
extern const std::size_t kEmbedTestEmpty_size;
extern const std::uint8_t kEmbedTestThree[];
extern const std::size_t kEmbedTestThree_size;

namespace {

TEST(EmbedFile, BytesComeBackAsTheyStand) {
  EXPECT_EQ(kEmbedTestEmpty_size, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(kEmbedTestThree, kEmbedTestThree + kEmbedTestThree_size),
            (std::vector<std::uint8_t>{0x00, 0xff, 'A'}));
}

}  // namespace
