/*
 * Tests ExtKeyStore with a fake protector whose blob_of gives the exact bytes expected on disk. It
 * checks the saved file's content, its 0600 mode and that no .tmp is left behind. It then checks
 * that an unavailable key loads nothing and fails to save but keeps the file. Finally, a blob
 * under another label must be deleted together with a leftover .tmp.
 */
#include "ext_host_unix/ext_key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fakes/fake_store_protector.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ext_host {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ExtKeyStoreTest : public ::testing::Test {
 protected:
  // Views the text's bytes without copying; the view is valid only while the text lives.
  std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  std::string loaded() {
    const auto plain = store_.load();
    return plain ? std::string(reinterpret_cast<const char*>(plain->data()), plain->size())
                 : "<none>";
  }

  testing::TempFolder folder_;
  fs::path file_ = folder_ / "data" / "phone-nearby-ext.bin";
  std::shared_ptr<testing::FakeStoreProtector> protector_ =
      std::make_shared<testing::FakeStoreProtector>();
  ExtKeyStore store_{file_, protector_};
};

TEST_F(ExtKeyStoreTest, SealsUnderItsOwnLabelInAPrivateFile) {
  ASSERT_TRUE(store_.save(bytes(R"({"v":1})")));
  EXPECT_EQ(read(file_), testing::FakeStoreProtector::blob_of(kExtKeyStoreLabel, R"({"v":1})"));
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary sibling replaces the .bin extension with .tmp and must be gone after a
  // successful save.
  EXPECT_FALSE(fs::exists(folder_ / "data" / "phone-nearby-ext.tmp"));
  EXPECT_EQ(loaded(), R"({"v":1})");
}

TEST_F(ExtKeyStoreTest, OnlyARefusedFileIsDeleted) {
  ASSERT_TRUE(store_.save(bytes("record")));
  protector_->key_available = false;
  EXPECT_EQ(loaded(), "<none>");
  EXPECT_FALSE(store_.save(bytes("other")));
  EXPECT_TRUE(fs::exists(file_)) << "a locked keyring says nothing about the file";

  protector_->key_available = true;
  // A blob sealed under another label is refused by the fake protector, which is the one case
  // where load deletes.
  std::ofstream(file_, std::ios::binary) << testing::FakeStoreProtector::blob_of("another", "x");
  std::ofstream(folder_ / "data" / "phone-nearby-ext.tmp") << "leftover";
  EXPECT_EQ(loaded(), "<none>");
  EXPECT_FALSE(fs::exists(file_));
  // Clearing removes the leftover temporary sibling as well as the record.
  EXPECT_FALSE(fs::exists(folder_ / "data" / "phone-nearby-ext.tmp"));
}

}  // namespace
}  // namespace pelmoran::ext_host
