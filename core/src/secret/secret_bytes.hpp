#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret/zeroing_allocator.hpp"

namespace pelmoran::secret {

// Owning, move-only bytes of a secret (keys, PIN credentials, decrypted payloads), wiped when
// released. A copy must be asked for by name (`clone`), never made by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;
  ~SecretBytes() = default;

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }

  // Growth moves the bytes to a new block; the allocator wipes the old one.
  void resize(std::size_t size) { bytes_.resize(size); }
  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Wipes and releases the bytes now rather than at destruction.
  void clear() noexcept;

 private:
  std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> bytes_;
};

using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Text that carries a secret. The allocator wipes heap blocks; the destructor also wipes the
// string's in-object buffer, where the standard library keeps short texts such as a PIN.
class SecretString : public ZeroingString {
 public:
  using ZeroingString::ZeroingString;
  using ZeroingString::operator=;

  SecretString() = default;
  SecretString(const ZeroingString& other) : ZeroingString(other) {}                 // NOLINT
  SecretString(ZeroingString&& other) noexcept : ZeroingString(std::move(other)) {}  // NOLINT
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept = default;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return {data(), size()}; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(data()), size()};
  }
  // Wipes the text and any in-object remains of it, leaving an empty string.
  void wipe() noexcept;
};

}  // namespace pelmoran::secret
