/*
 * Keeps the process-wide Hello availability flag and this platform's provider. The flag starts
 * unknown and the probe sets it to unsupported; hello_supported reads the same flag, so it is
 * false both before and after the probe.
 */
#include "quick/hello_provider.hpp"

#include <atomic>

namespace pelmoran::store {
namespace {

// Relaxed ordering is enough because the flag is a lone value that guards no other data.
std::atomic<HelloAvailability> g_availability{HelloAvailability::kUnknown};

}  // namespace

HelloAvailability hello_availability() { return g_availability.load(std::memory_order_relaxed); }

void hello_check_probe() {
  g_availability.store(HelloAvailability::kUnsupported, std::memory_order_relaxed);
}

bool UnsupportedHelloProvider::hello_supported() {
  return hello_availability() == HelloAvailability::kSupported;
}

std::expected<void, HelloError> UnsupportedHelloProvider::hello_create_key(std::string_view) {
  return std::unexpected(HelloError::kFailed);
}

std::expected<secret::SecretBytes, HelloError> UnsupportedHelloProvider::hello_sign(
    std::string_view, std::span<const std::uint8_t>) {
  // Signing reports kNotFound, in line with hello_key_exists finding no credential here.
  return std::unexpected(HelloError::kNotFound);
}

bool UnsupportedHelloProvider::hello_key_exists(std::string_view) { return false; }

void UnsupportedHelloProvider::hello_delete_key(std::string_view) {}

}  // namespace pelmoran::store
