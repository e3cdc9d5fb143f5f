/*
 * Sends a diagnostics event to the journal as a warning: the diagnostics line, without its line
 * end or leading program name, plus the context in a field of its own.
 */
#include "linux/journal.hpp"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <string>

#include "diag/diag.hpp"

namespace pelmoran::tray {

void journal_event(std::string_view context, std::string_view error) {
  constexpr std::string_view kProgram = "Pelmoran: ";
  std::string message = diag::line(context, error);
  message.pop_back();  // the line end
  // The name travels as SYSLOG_IDENTIFIER instead.
  message.erase(0, kProgram.size());
  const std::string context_field(context);
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", LOG_WARNING,
                  "SYSLOG_IDENTIFIER=Pelmoran", "PELMORAN_CONTEXT=%s", context_field.c_str(),
                  nullptr);
}

}  // namespace pelmoran::tray
