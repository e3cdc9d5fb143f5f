#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace pelmoran::json {

enum class FieldReadError {
  kMalformed,     // not strict JSON, nested too deep, or a captured value that cannot be kept as is
  kNotContainer,  // the value is neither an object nor an array
  kRepeated,      // a key given twice in the record's own object
  kTooMany,       // the array form is longer than the record
};

// One record of named fields read from strict JSON, in either form: an object whose keys name the
// fields, or an array that gives them by position. Each field's value is kept as a document of its
// own for the caller to check; the values of other keys are skipped, whatever they hold.
struct ReadFields {
  std::vector<std::optional<SecretJson>> values;  // by field, none when not given
  bool array_form = false;
  std::size_t elements = 0;  // array form: how many elements it had
};

enum class RepeatRule {
  kFieldsOnly,  // only a field's key given twice fails
  kAnyKey,      // any key given twice in the record's own object fails
};

// The captured values follow the strict reader's rules (no repeated member names, no integer
// beyond 64 bits); a skipped value only has to be JSON. Nesting counts every level. The field
// numbered `unread`, when given, counts as given but is checked only as JSON and left out of
// the result, for a caller that takes it as written.
std::expected<ReadFields, FieldReadError> read_fields(
    std::string_view text, std::span<const std::string_view> names, RepeatRule repeats,
    std::optional<std::size_t> unread = std::nullopt);

}  // namespace pelmoran::json
