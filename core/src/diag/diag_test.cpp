/*
 * Checks the line format, the replacement of line breaks, and that report puts exactly that line
 * on stderr.
 */
#include "diag/diag.hpp"

#include <gtest/gtest.h>

namespace pelmoran::diag {
namespace {

TEST(Diag, OneLineInTheProgramsForm) {
  EXPECT_EQ(line("download failed", "disk full"), "Pelmoran: download failed: disk full\n");
  // "\r\n" yields two spaces, one for each byte.
  EXPECT_EQ(line("page script", "a\nb\r\nc"), "Pelmoran: page script: a b  c\n");
  ::testing::internal::CaptureStderr();
  report("page script", "boom");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pelmoran: page script: boom\n");
}

}  // namespace
}  // namespace pelmoran::diag
