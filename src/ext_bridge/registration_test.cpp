/*
 * Tests the manifest's exact bytes and how the path is escaped. It then runs registration and
 * unregistration against a temporary data folder and three browser folders under a temporary
 * config folder. The registration tests check four things: an unchanged copy keeps its inode, an
 * edited or removed browser copy is put back, the save gets past whatever is planted at the .tmp
 * sibling, and the browsers are skipped when the app's copy cannot be written. Unregistering must
 * leave foreign files, and any folder that still holds them, in place.
 */
#include "ext_bridge/registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/planted_files.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ext_host {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, so a file can be planted where registration has not yet made
// anything.
void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Gives 0 when stat fails, so a missing file never equals a recorded inode.
ino_t inode(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(ManifestTest, BytesAreExact) {
  // The expected text pins the key order, the two-space indentation and the absence of a final
  // newline.
  EXPECT_EQ(encode_manifest("/opt/pelmoran/pelmoran-desktop"),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/\",\n"
            "    \"chrome-extension://fbplgcjeankdhmiofbplgcjeankdhmio/\"\n"
            "  ],\n"
            "  \"description\": \"Pelmoran desktop app: unlocks the Pelmoran extension with your "
            "phone\",\n"
            "  \"name\": \"com.pelmoran.desktop\",\n"
            "  \"path\": \"/opt/pelmoran/pelmoran-desktop\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
}

TEST(ManifestTest, PathIsEscapedAsJsonAndNoFurther) {
  const std::string manifest = encode_manifest("/a\\b/\"c\"/\x01/é/\xff");
  EXPECT_NE(manifest.find("  \"path\": \"/a\\\\b/\\\"c\\\"/\\u0001/é/\xef\xbf\xbd\",\n"),
            std::string::npos)
      << manifest;
}

class RegistrationTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  // This folder does not exist until a registration creates it.
  fs::path data_ = folder_ / "data" / "com.pelmoran.desktop";
  std::vector<fs::path> browsers_ = {folder_ / "config/google-chrome/NativeMessagingHosts",
                                     folder_ / "config/microsoft-edge/NativeMessagingHosts",
                                     folder_ / "config/chromium/NativeMessagingHosts"};
};

TEST_F(RegistrationTest, WritesEveryCopyAndLeavesIdenticalFilesAlone) {
  register_native_host(data_, "/usr/bin/pelmoran-desktop", browsers_);
  const std::string expected = encode_manifest("/usr/bin/pelmoran-desktop");
  const fs::path own = native_host_manifest_path(data_);
  EXPECT_EQ(own, data_ / "native-host" / "com.pelmoran.desktop.json");
  EXPECT_EQ(read(own), expected);
  for (const auto& browser : browsers_) EXPECT_EQ(read(browser / kManifestFileName), expected);

  // Unchanged bytes are not written again; a copy changed by hand, or one taken away, is put
  // back.
  const ino_t before = inode(own);
  // One extra newline makes this copy differ from the expected bytes, so the next registration
  // must rewrite it.
  write(browsers_[0] / kManifestFileName, expected + "\n");
  fs::remove(browsers_[1] / kManifestFileName);
  register_native_host(data_, "/usr/bin/pelmoran-desktop", browsers_);
  // The unchanged inode is how the test tells that the app's copy was not written again.
  EXPECT_EQ(inode(own), before);
  for (const auto& browser : browsers_) EXPECT_EQ(read(browser / kManifestFileName), expected);

  // A moved executable gets a new manifest everywhere.
  register_native_host(data_, "/opt/pelmoran-desktop", browsers_);
  EXPECT_EQ(read(own), encode_manifest("/opt/pelmoran-desktop"));
  EXPECT_EQ(read(browsers_[2] / kManifestFileName), encode_manifest("/opt/pelmoran-desktop"));
}

TEST_F(RegistrationTest, ManifestGetsPastWhatIsPlantedAtItsSibling) {
  const fs::path own = native_host_manifest_path(data_);
  auto temp = own;
  temp += ".tmp";
  const std::string expected = encode_manifest("/usr/bin/pelmoran-desktop");
  // The first lambda registers with no browser folders and reports whether the manifest holds the
  // expected bytes. The second lambda removes the manifest, so the next attempt starts without it.
  testing::expect_saves_get_past_plants(
      own, temp, "native messaging", folder_ / "victim",
      [&] {
        register_native_host(data_, "/usr/bin/pelmoran-desktop", {});
        return read(own) == expected;
      },
      [&] { fs::remove(own); });
}

TEST_F(RegistrationTest, BrowsersAreLeftAloneWhenTheOwnCopyCannotBeWritten) {
  // A plain file where the native-host folder belongs makes the app's copy unwritable, and that
  // must stop every browser write.
  write(data_ / "native-host", "a file where the folder belongs");
  register_native_host(data_, "/usr/bin/pelmoran-desktop", browsers_);
  for (const auto& browser : browsers_) EXPECT_FALSE(fs::exists(browser / kManifestFileName));
}

TEST_F(RegistrationTest, UnregisterRemovesTheManifestsAndOnlyAnEmptyFolder) {
  // Nothing registered: nothing happens.
  unregister_native_host(data_, browsers_);
  // Unregistering with nothing registered creates nothing, not even the data folder.
  EXPECT_FALSE(fs::exists(data_));

  register_native_host(data_, "/usr/bin/pelmoran-desktop", browsers_);
  // A foreign file in a browser folder must survive unregistering.
  write(browsers_[0] / "other.json", "{}");
  unregister_native_host(data_, browsers_);
  for (const auto& browser : browsers_) EXPECT_FALSE(fs::exists(browser / kManifestFileName));
  EXPECT_TRUE(fs::exists(browsers_[0] / "other.json"));
  // The emptied native-host folder is removed, but the data folder above it stays.
  EXPECT_FALSE(fs::exists(data_ / "native-host"));
  EXPECT_TRUE(fs::exists(data_));

  register_native_host(data_, "/usr/bin/pelmoran-desktop", browsers_);
  // Any extra file keeps the native-host folder in place; only the manifest goes.
  write(data_ / "native-host" / "keep.txt", "mine");
  unregister_native_host(data_, browsers_);
  EXPECT_FALSE(fs::exists(native_host_manifest_path(data_)));
  EXPECT_TRUE(fs::exists(data_ / "native-host" / "keep.txt"));
}

}  // namespace
}  // namespace pelmoran::ext_host
