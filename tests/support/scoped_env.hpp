#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace pelmoran::testing {

// Sets or unsets an environment variable, if asked, and puts it back as it was when this goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* current = ::getenv(name)) saved_ = current;
  }
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) {
    set(name, value);
  }
  ~ScopedEnv() { set(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for none.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace pelmoran::testing
