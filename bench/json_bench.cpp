// Reading a request body of the endpoint's full size (4,096 bytes), the reader's hottest case.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.hpp"

namespace {

std::string request_body() {
  std::string body =
      R"({"op":"keep","accountId":"0123abcd-4567-89ef-0123-456789abcdef","secret":")";
  body += std::string(4096 - body.size() - 2, 's');
  body += "\"}";
  return body;
}

void BM_ReadRequestBody(benchmark::State& state) {
  const std::string body = request_body();
  for (auto _ : state) {
    auto value = pelmoran::json::read_secret(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadRequestBody);

void BM_RefuseDeepNesting(benchmark::State& state) {
  const std::string body = std::string(2048, '[') + std::string(2048, ']');
  for (auto _ : state) benchmark::DoNotOptimize(pelmoran::json::read(body));
}
BENCHMARK(BM_RefuseDeepNesting);

}  // namespace
