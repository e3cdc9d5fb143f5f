#pragma once

#include <string>
#include <string_view>

namespace pelmoran::diag {

// The one diagnostics form: "Pelmoran: <context>: <error>" and a line end, on stderr only.
std::string line(std::string_view context, std::string_view error);

// Writes the line with a single write so that lines from several threads never interleave, then
// hands the event to the extra sink when one is set.
void report(std::string_view context, std::string_view error);

// Where each reported event also goes (the journal, in the tray application); none by default.
// Called on the reporting thread; it must not report itself.
using ExtraSink = void (*)(std::string_view context, std::string_view error);
void set_extra_sink(ExtraSink sink);

}  // namespace pelmoran::diag
