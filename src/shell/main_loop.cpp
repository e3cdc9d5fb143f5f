#include "shell/main_loop.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace pelmoran::tray {
namespace {

// Work waits in a queue of our own, so that what is still queued when the loop ends is destroyed
// (and whoever waits on it learns that it will never run) instead of lingering in a context
// that nobody iterates any more.
std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_alive = false;
bool g_scheduled = false;

gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(g_mutex);
      if (g_queue.empty()) {
        g_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      work = std::move(g_queue.front());
      g_queue.pop_front();
    }
    work();
  }
}

}  // namespace

void set_loop_alive(bool alive) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(g_mutex);
    g_alive = alive;
    if (!alive) dropped.swap(g_queue);
  }
  // Destroyed outside the lock: a destructor may post (and be refused) in turn.
}

bool loop_alive() {
  std::lock_guard lock(g_mutex);
  return g_alive;
}

bool post(std::function<void()> work) {
  std::lock_guard lock(g_mutex);
  if (!g_alive) return false;
  g_queue.push_back(std::move(work));
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add(drain, nullptr);
  }
  return true;
}

}  // namespace pelmoran::tray
