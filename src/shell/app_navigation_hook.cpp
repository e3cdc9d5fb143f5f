/*
 * Keeps a single callback for the start of a navigation to the app URL; starting one with none set
 * does nothing.
 */
#include "shell/app_navigation_hook.hpp"

#include <utility>

namespace pelmoran::tray {
namespace {

std::function<void()> g_app_navigation_hook;  // main thread only

}  // namespace

void set_app_navigation_hook(std::function<void()> hook) {
  g_app_navigation_hook = std::move(hook);
}

void app_navigation_started() {
  if (g_app_navigation_hook) g_app_navigation_hook();
}

}  // namespace pelmoran::tray
