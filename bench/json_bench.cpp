// Reading a request body of the endpoint's full size (4,096 bytes), the reader's hottest case.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "quick/request.hpp"

namespace {

std::string request_body() {
  std::string body =
      R"({"op":"keep","accountId":"0123abcd-4567-89ef-0123-456789abcdef","verifier":"v",)"
      R"("secret":")";
  body += std::string(4096 - body.size() - 2, 's');
  body += "\"}";
  return body;
}

// As the endpoint reads it: the wiping scanner into the request's fields.
void BM_ReadRequestBody(benchmark::State& state) {
  const std::string body = request_body();
  for (auto _ : state) {
    pelmoran::json::JsonScanner scanner(body);
    auto request = pelmoran::quick::decode_quick_request(scanner);
    benchmark::DoNotOptimize(request);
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
