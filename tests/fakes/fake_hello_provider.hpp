#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/hello_provider.hpp"

namespace pelmoran::testing {

class FakeHelloProvider final : public store::HelloProvider {
 public:
  bool hello_supported() override { return supported; }
  void hello_delete_key(std::string_view name) override {
    std::lock_guard lock(mutex_);
    deleted_.emplace_back(name);
  }

  std::vector<std::string> deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
  }

  bool supported = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> deleted_;
};

}  // namespace pelmoran::testing
