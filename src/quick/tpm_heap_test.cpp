// A keep and a take against a real TPM (swtpm), through the TPM helper, leave no freed block in
// the app that holds the PIN's usage authorization, a wrap's AES key or the secret: not in the
// messages to and from the helper either.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/fake_store_protector.hpp"
#include "fakes/heap_watch.hpp"
#include "quick/helper_platform_key.hpp"
#include "quick/quick_backend.hpp"
#include "quick_store/pin_wrap.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

// The keep passes all three strings in. The heap watch looks for kSecret and kToken as they are.
// kVerifier is watched only through the usage authorization derived from it.
constexpr std::string_view kVerifier = "pin-credential-7Qm2";
constexpr std::string_view kSecret = "vault-secret-Jw8Rt3Lx";
constexpr std::string_view kToken = "refresh-token-Vb5Nc9Hs";

// The AES keys of the two wraps, drawn first by each wrap, then its nonce.
std::vector<std::uint8_t> wrap_draws() {
  std::vector<std::uint8_t> draws;
  // Each wrap takes 44 bytes: 32 key bytes, then 12 nonce bytes. The key bytes run 0xC0 to 0xDF
  // for wrap 0 and 0xE0 to 0xFF for wrap 1, so the two keys differ and each is watched on its own.
  // Both nonces are the same bytes.
  for (int wrap = 0; wrap < 2; ++wrap) {
    for (int i = 0; i < 32; ++i) draws.push_back(static_cast<std::uint8_t>(0xC0 + wrap * 32 + i));
    for (int i = 0; i < 12; ++i) draws.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
  }
  return draws;
}

std::string aes_key(int wrap) {
  const auto draws = wrap_draws();
  // This relies on the 44-byte stride of wrap_draws. For wrap 1 the key starts at byte 44 and
  // takes bytes 44 to 75.
  const auto begin = draws.begin() + wrap * 44;
  return std::string(begin, begin + 32);
}

TEST(TpmHeap, KeepAndTakeLeaveNoSecretInFreedMemory) {
  if (!testing::HeapWatch::sees_c_frees()) {
    GTEST_SKIP() << "the heap watch sees the C library's frees only under AddressSanitizer";
  }
  ::setenv("TSS2_LOG", "all+none", 0);
  testing::TempFolder folder{"pelmoran-tpm-heap"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  ASSERT_TRUE(tpm.running());
  auto state = std::make_shared<QuickState>();
  state->store = {folder / "data" / std::string(kRecordFileName),
                  std::make_shared<testing::FakeHelloProvider>(),
                  [](Task task) {
                    task();
                    return true;
                  },
                  std::make_shared<testing::FakeStoreProtector>(),
                  std::make_shared<tpm::HelperPlatformKey>(PELMORAN_TPM_HELPER, tpm.tcti(),
                                                           folder / "data" / tpm::kKeyFileName)};
  // The fake random hands out exactly the wrap_draws bytes. That makes the AES keys the wraps draw
  // known in advance, so they can be markers.
  state->set_random(std::make_shared<testing::FakeRandom>(wrap_draws()));
  LinuxQuickBackend backend{state};
  ASSERT_TRUE(backend.backend_tpm_usable());

  const auto auth = quick_store::pin_usage_auth(kVerifier);
  const std::string auth_marker(reinterpret_cast<const char*>(auth.data()), auth.size());
  const std::string key_secret = aes_key(0);
  const std::string key_token = aes_key(1);
  {
    // The watch lives only for this block, so it checks the frees made during the keep alone.
    testing::HeapWatch watch({auth_marker, key_secret, key_token, kSecret, kToken});
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(),
                                   {secret::SecretString("acct"), secret::SecretString("tenant"),
                                    secret::SecretString(kSecret), secret::SecretString(kVerifier),
                                    secret::SecretString(kToken), 1000, 600}));
    // A nonzero freed count shows the watch saw frees at all. Without it, a dirty count of zero
    // could mean nothing was watched.
    EXPECT_GT(watch.freed(), 0u);
    EXPECT_EQ(watch.dirty(), 0u) << "after the keep";
  }
  // The take below needs the key file the keep made through the helper.
  ASSERT_TRUE(state->store.platform_key->key_exists());
  {
    testing::HeapWatch watch({auth_marker, key_secret, key_token, kSecret, kToken});
    {
      auto outcome = backend.take_with_pin("acct", kVerifier, std::nullopt, 1010,
                                           backend.state().keeper->epoch());
      ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
      EXPECT_EQ(std::get<quick::TakeOk>(outcome).secret.view(), kSecret);
    }
    EXPECT_EQ(watch.dirty(), 0u) << "after the take";
  }
}

}  // namespace
}  // namespace pelmoran::store
