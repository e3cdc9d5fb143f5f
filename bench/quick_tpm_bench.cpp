// Keep (key made in the TPM, two wraps, record saved), take (two decryptions under the PIN, on one
// connection) and one decryption alone, against one private swtpm: through the TPM helper as the
// app runs them, and with the same key code in this process, as the app ran it before it had a
// helper. 20 runs each, reported with
// their median; "cpu" counts this process's time and that of the helpers it started. The record
// file is sealed by a stand-in protector, so that only the TPM and the wrapping are measured.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_store_protector.hpp"
#include "quick/helper_platform_key.hpp"
#include "quick/quick_backend.hpp"
#include "quick/tss_platform_key.hpp"
#include "quick_store/pin_wrap.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace pelmoran;

constexpr char kAccount[] = "0123abcd-4567-89ef-0123-456789abcdef";

std::unique_ptr<store::LinuxQuickBackend> backend_over(std::shared_ptr<store::PlatformKey> key,
                                                       const std::filesystem::path& folder) {
  auto state = std::make_shared<store::QuickState>();
  state->store = {folder / "quick-unlock-restart.bin",
                  std::make_shared<testing::FakeHelloProvider>(),
                  [](store::Task task) {
                    task();
                    return true;
                  },
                  std::make_shared<testing::FakeStoreProtector>(), std::move(key)};
  state->set_random(std::make_shared<SystemRandom>());
  return std::make_unique<store::LinuxQuickBackend>(state);
}

struct Setup {
  Setup() {
    ::setenv("TSS2_LOG", "all+none", 0);
    // As a TPM that allows many tries: the take is measured, never the lockout.
    (void)tpm.set_lockout(1000, 1);
    helper = backend_over(std::make_shared<tpm::HelperPlatformKey>(PELMORAN_TPM_HELPER, tpm.tcti(),
                                                                   folder / "helper" / "key"),
                          folder / "helper");
    in_process = backend_over(
        std::make_shared<tpm::TssPlatformKey>(tpm.tcti(), folder / "in-process" / "key"),
        folder / "in-process");
  }

  testing::TempFolder folder{"pelmoran-tpm-bench"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  std::unique_ptr<store::LinuxQuickBackend> helper;
  std::unique_ptr<store::LinuxQuickBackend> in_process;
};

Setup& setup() {
  static Setup s;
  return s;
}

store::LinuxQuickBackend& backend_of(const benchmark::State& state) {
  return state.range(0) == 1 ? *setup().helper : *setup().in_process;
}

void keep(store::LinuxQuickBackend& backend) {
  backend.start_keep(
      backend.state().keeper->hold(),
      {secret::SecretString(kAccount), secret::SecretString("tenant"),
       secret::SecretString(std::string(64, 's')), secret::SecretString("pin-credential"),
       secret::SecretString(std::string(512, 't')), 1000, 600});
}

// CPU seconds of this process and of its ended children.
double cpu_secs() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// One run per repetition, 20 of them, wall time in milliseconds; the largest too, beside the
// median.
void runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(20)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->ComputeStatistics(
          "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly();
}
void helper_and_in_process(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0);
  runs(b);
}
void helper_only(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  runs(b);
}

template <class Run>
void measure(benchmark::State& state, Run run) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_secs();
    run();
    cpu += cpu_secs() - before;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  // The largest resident size of any helper so far (the set-up's tpm2-tools runs are smaller).
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["helper_peak_kib"] = static_cast<double>(children.ru_maxrss);
  state.SetLabel(state.range(0) == 1 ? "helper" : "in process");
}

void BM_Keep(benchmark::State& state) {
  auto& backend = backend_of(state);
  measure(state, [&] { keep(backend); });
}
BENCHMARK(BM_Keep)->Apply(helper_and_in_process);

void BM_TakeWithPin(benchmark::State& state) {
  auto& backend = backend_of(state);
  keep(backend);
  measure(state, [&] {
    auto outcome = backend.take_with_pin(kAccount, "pin-credential", std::nullopt, 1010,
                                         backend.state().keeper->epoch());
    if (!std::holds_alternative<quick::TakeOk>(outcome)) state.SkipWithError("take failed");
  });
}
BENCHMARK(BM_TakeWithPin)->Apply(helper_and_in_process);

// One use of the key for one ciphertext (the secret's RSA part), outside any take.
void BM_Decrypt(benchmark::State& state) {
  auto& backend = backend_of(state);
  keep(backend);
  auto& quick = backend.state();
  const auto record = store::load_record(quick.store);
  const auto wrapped = record ? quick_store::parse_wrapped(record->secret_w) : std::nullopt;
  if (!wrapped) {
    state.SkipWithError("no record");
    return;
  }
  const auto auth = quick_store::pin_usage_auth("pin-credential");
  const quick_store::Bytes ciphertext[] = {wrapped->rsa_ciphertext()};
  measure(state, [&] {
    if (quick.store.platform_key->decrypt(auth.span(), ciphertext).failure) {
      state.SkipWithError("decryption failed");
    }
  });
}
BENCHMARK(BM_Decrypt)->Apply(helper_and_in_process);

// One helper start that asks the TPM little: whether it answers. A keep starts one helper (the
// new key), a take one (the secret's and the token's decryptions).
void BM_HelperStart(benchmark::State& state) {
  measure(state, [&] {
    tpm::HelperPlatformKey key(PELMORAN_TPM_HELPER, setup().tpm.tcti(), setup().folder / "none");
    benchmark::DoNotOptimize(key.probe_tpm());
  });
}
BENCHMARK(BM_HelperStart)->Apply(helper_only);

// One RSA-2048 key generation in the TPM, through the helper: what the helper's time-out for a
// creation must stay far above.
void BM_KeyGeneration(benchmark::State& state) {
  tpm::HelperPlatformKey key(PELMORAN_TPM_HELPER, setup().tpm.tcti(), setup().folder / "gen");
  const std::vector<std::uint8_t> auth(32, 7);
  measure(state, [&] {
    if (!key.create_tpm_key(auth)) state.SkipWithError("no key");
  });
}
BENCHMARK(BM_KeyGeneration)->Apply(helper_only);

// The console's report, and then the take's and the decryption's cost through the helper against
// in-process, as the ratio of the medians of wall and of CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto ratio = ratios_.find(run.run_name.function_name);
      if (ratio == ratios_.end() || run.aggregate_name != "median") continue;
      const auto cpu = run.counters.find("cpu_ms");
      auto& medians = run.run_name.args == "1" ? ratio->second.helper : ratio->second.in_process;
      medians = {run.GetAdjustedRealTime(), cpu != run.counters.end() ? cpu->second.value : 0};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ratio] : ratios_) {
      if (ratio.in_process.first <= 0 || ratio.in_process.second <= 0) continue;
      std::printf("%s through the helper / in process: wall %.2f x, cpu %.2f x\n",
                  name == "BM_TakeWithPin" ? "take" : "decryption",
                  ratio.helper.first / ratio.in_process.first,
                  ratio.helper.second / ratio.in_process.second);
    }
  }

 private:
  struct Medians {
    std::pair<double, double> helper{};
    std::pair<double, double> in_process{};
  };
  std::map<std::string, Medians, std::greater<>> ratios_{{"BM_TakeWithPin", {}},
                                                         {"BM_Decrypt", {}}};
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
