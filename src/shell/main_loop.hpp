#pragma once

#include <functional>
#include <optional>
#include <utility>

// The main thread owns every window, view, tray and menu object; other threads hand their work
// to it here.
namespace pelmoran::tray {

// Marks the event loop as running or ended; posts after the end are refused.
void set_loop_alive(bool alive);
bool loop_alive();

// Runs `work` on the main thread later. False when the event loop has ended.
bool post(std::function<void()> work);

// Runs `work` on the main thread and waits for its result; none when the loop has ended. Never
// call it from the main thread.
template <class T>
std::optional<T> post_and_wait(std::function<T()> work);

}  // namespace pelmoran::tray

#include "shell/main_loop_impl.hpp"
