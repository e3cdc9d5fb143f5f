#pragma once

#include <functional>

namespace pelmoran::tray {

// What runs whenever a navigation to exactly the app URL starts in the vault view: the lock
// flow's sign that its reload has started. Main thread.
void set_app_navigation_hook(std::function<void()> hook);

// Called by the navigation guard when such a navigation starts.
void app_navigation_started();

}  // namespace pelmoran::tray
