// Any bytes go in as a URL, alone and against bases of each kind; the parser must answer a URL or a
// failure without crashing, and what it writes must parse back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(std::string_view input, const pelmoran::url::Url* base) {
  const auto url = pelmoran::url::parse(input, base);
  if (!url) return;
  const std::string href = url->href();
  const auto again = pelmoran::url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)url->origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pelmoran::url::Url bases[] = {
      *pelmoran::url::parse("https://vault.example:8443/app/x?q#f"),
      *pelmoran::url::parse("file:///C:/a/b"),
      *pelmoran::url::parse("sc://h/p?q"),
      *pelmoran::url::parse("about:blank"),
  };
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, nullptr);
  for (const auto& base : bases) check(input, &base);
  return 0;
}
