// Keep (key made in the TPM, two wraps, record saved) and take (two decryptions under the PIN)
// against a private swtpm: 20 runs each, reported with their median. The record file is sealed
// by a stand-in protector, so that only the TPM and the wrapping are measured.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_store_protector.hpp"
#include "quick/quick_backend.hpp"
#include "quick/tss_platform_key.hpp"
#include "quick/tss_wiping_free.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace pelmoran;

struct Setup {
  Setup() {
    ::setenv("TSS2_LOG", "all+none", 0);
    auto state = std::make_shared<store::QuickState>();
    state->store = {folder / "quick-unlock-restart.bin",
                    std::make_shared<testing::FakeHelloProvider>(),
                    [](store::Task task) {
                      task();
                      return true;
                    },
                    std::make_shared<testing::FakeStoreProtector>(),
                    std::make_shared<tpm::TssPlatformKey>(tpm.tcti(), folder / tpm::kKeyFileName)};
    state->set_random(std::make_shared<SystemRandom>());
    backend = std::make_unique<store::LinuxQuickBackend>(state);
  }

  void keep() {
    backend->start_keep({secret::SecretString("0123abcd-4567-89ef-0123-456789abcdef"),
                         secret::SecretString("tenant"), secret::SecretString(std::string(64, 's')),
                         secret::SecretString("pin-credential"),
                         secret::SecretString(std::string(512, 't')), 1000, 600});
  }

  testing::TempFolder folder{"pelmoran-tpm-bench"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  std::unique_ptr<store::LinuxQuickBackend> backend;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Keep(benchmark::State& state) {
  for (auto _ : state) setup().keep();
}
BENCHMARK(BM_Keep)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

void BM_TakeWithPin(benchmark::State& state) {
  setup().keep();
  for (auto _ : state) {
    auto outcome = setup().backend->take_with_pin("0123abcd-4567-89ef-0123-456789abcdef",
                                                  "pin-credential", std::nullopt, 1010);
    if (!std::holds_alternative<quick::TakeOk>(outcome)) state.SkipWithError("take failed");
  }
}
BENCHMARK(BM_TakeWithPin)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

// What every TPM connection adds so that the TPM libraries' frees wipe: one walk over the
// loaded objects (the blocks' wiping itself is a few kilobytes of memset per connection).
void BM_WipeTssFrees(benchmark::State& state) {
  for (auto _ : state) {
    if (!tpm::wipe_tss_frees()) state.SkipWithError("not pointed");
  }
}
BENCHMARK(BM_WipeTssFrees)->Unit(benchmark::kMicrosecond);

}  // namespace
