/*
 * Copy-free owner of one mkdtemp-made folder that it deletes recursively when destroyed; callers
 * build paths inside it with path() or operator/.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pelmoran::testing {

// A fresh private folder under the system's temporary folder, removed with all it holds.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "pelmoran-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // mkdtemp replaces the six X's in pattern's own buffer; on failure path_ stays empty, and the
    // destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // Errors are ignored, so destruction never throws.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Copies would remove the same folder twice.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelmoran::testing
