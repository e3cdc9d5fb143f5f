// The Hello operations of the backend. Linux has no Hello: its provider never reports Hello as
// supported, so the page is never offered these, and each answers as an unavailable Hello would.
#include "lib/quick_backend.hpp"

namespace pelmoran::store {

quick::HelloKeepResult hello_keep(QuickState&, std::string_view, std::string_view, std::string_view,
                                  std::uint64_t) {
  return quick::HelloKeepResult::kFailed;
}

quick::HelloTakeOutcome hello_take(QuickState&, std::string_view, std::optional<std::uint64_t>,
                                   std::uint64_t) {
  return quick::HelloTakeFailed{};
}

void hello_forget(QuickState&, std::string_view) {}

}  // namespace pelmoran::store
