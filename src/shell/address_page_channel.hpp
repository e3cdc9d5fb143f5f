#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The command channel of the setup page.
namespace pelmoran::tray {

// Registers the channel on the setup view's content manager: only our own page in window "setup"
// reaches a command. Main thread only.
void connect_setup_commands(WebKitUserContentManager* content, GtkWidget* view);

}  // namespace pelmoran::tray
