#pragma once

#include <string_view>

namespace pelmoran::tray {

// Sends one diagnostics event to the journal as a warning of "Pelmoran", its message the
// diagnostics line without the program's name. Nothing happens where no journal runs.
void journal_event(std::string_view context, std::string_view error);

}  // namespace pelmoran::tray
