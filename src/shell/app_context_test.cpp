/*
 * Checks the generated context against the setup page's source files. Each embedded asset must
 * decompress to exactly its source bytes under its content type, and the policy must carry the
 * script's hash in place.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"

namespace pelmoran::tray {
namespace {

// Reads a file from the source tree that PELMORAN_SETUP_SOURCE names. A missing file gives an
// empty string, which the test rejects.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(PELMORAN_SETUP_SOURCE) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GeneratedContext, HoldsTheThreePageFilesAndThePolicyWithTheScriptHash) {
  const auto context = create_generated_context();
  ASSERT_TRUE(context) << context.error();

  struct Expected {
    const char* path;
    const char* content_type;
  };
  const Expected files[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-D8d2ojTO.js", "text/javascript; charset=utf-8"},
      {"/assets/index-1o6Z_L1f.css", "text/css; charset=utf-8"},
  };
  ASSERT_EQ(context->assets.size(), std::size(files));
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const auto found = context->assets.find(f.path);
    ASSERT_NE(found, context->assets.end());
    EXPECT_EQ(found->second.content_type, f.content_type);
    const std::string source = read_source(f.path);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(found->second.bytes, source) << "decompressed bytes differ from the source file";
  }

  const std::string script = read_source("/assets/index-D8d2ojTO.js");
  const std::string hash = codec::base64_encode(crypto::sha256({crypto::as_bytes(script)}));
  // A SHA-256 digest is 32 bytes, and base64 of 32 bytes takes 11 groups of 4 characters with
  // padding: 44.
  EXPECT_EQ(hash.size(), 44u);
  EXPECT_EQ(context->content_security_policy,
            "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-" + hash +
                "'; connect-src 'none'; img-src 'self'");
}

}  // namespace
}  // namespace pelmoran::tray
