#include "tray/main_loop.hpp"

#include <glib.h>

#include <atomic>

namespace pelmoran::tray {
namespace {

std::atomic<bool> g_alive{false};

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_loop_alive(bool alive) { g_alive.store(alive); }
bool loop_alive() { return g_alive.load(); }

bool post(std::function<void()> work) {
  if (!g_alive.load()) return false;
  // Always queued, never run inline, even when the caller could own the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
  return true;
}

}  // namespace pelmoran::tray
