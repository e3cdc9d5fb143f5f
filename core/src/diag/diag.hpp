#pragma once

#include <string>
#include <string_view>

namespace pelmoran::diag {

// The one diagnostics form: "Pelmoran: <context>: <error>" and a line end, on stderr only.
std::string line(std::string_view context, std::string_view error);

// Writes the line with a single write so that lines from several threads never interleave.
void report(std::string_view context, std::string_view error);

}  // namespace pelmoran::diag
