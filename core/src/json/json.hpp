#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "secret/secret_bytes.hpp"

namespace pelmoran::json {

// Objects keep their members in ascending byte order, so writing one gives the sorted form.
using Json = nlohmann::json;
// Objects keep their members in insertion order, for records written in a declared order.
using OrderedJson = nlohmann::ordered_json;
// The same two for documents that carry secrets: every string, member and buffer is wiped when
// released.
using SecretJson =
    nlohmann::basic_json<std::map, std::vector, secret::SecretString, bool, std::int64_t,
                         std::uint64_t, double, secret::ZeroingAllocator>;
using SecretOrderedJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, secret::SecretString, bool,
                         std::int64_t, std::uint64_t, double, secret::ZeroingAllocator>;

// The reader keeps a non-negative integer as unsigned and a negative one (and "-0") as signed, so
// these tell "-0" from 0 and never read a fraction as an integer.
template <class J>
std::optional<std::uint64_t> as_u64(const J& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.template get<std::uint64_t>();
}

template <class J>
std::optional<std::int64_t> as_i64(const J& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

}  // namespace pelmoran::json
