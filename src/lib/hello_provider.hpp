#pragma once

#include <string_view>

namespace pelmoran::store {

// The Hello credential service. On Linux there is no counterpart: its implementation reports
// Hello as unsupported and has no credential to delete.
class HelloProvider {
 public:
  virtual ~HelloProvider() = default;
  // Whether the platform's check at start-up found Hello supported; never prompts or waits.
  virtual bool hello_supported() = 0;
  // Deletes the credential of that name; every failure is ignored.
  virtual void hello_delete_key(std::string_view name) = 0;
};

}  // namespace pelmoran::store
