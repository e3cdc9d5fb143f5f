/*
 * Runs the setup page's save-address command on a detached worker thread and hands its result back
 * to the main thread. WindowHost serves the command's host calls: the window checks and the window
 * open are posted to the main thread and waited on, destroy and close are posted without waiting,
 * and the probe and the sleep run on the worker itself. `done` gets the command's result, or
 * "save_failed" when the command throws or the worker cannot start.
 */
#include "shell/set_vault_address_worker.hpp"

#include <thread>

#include "shell/main_loop.hpp"
#include "shell/probe_module.hpp"
#include "shell/set_vault_address.hpp"
#include "shell/windows.hpp"
#include "thread/thread.hpp"

namespace pelmoran::tray {
namespace {

// The windows live on the main thread; the command reaches them from its worker through posts.
class WindowHost final : public shell::CommandHost {
 public:
  bool vault_window_exists() override {
    // A post that yields no answer counts as no window.
    return post_and_wait<bool>([] { return find_window(kVaultLabel) != nullptr; }).value_or(false);
  }
  void destroy_vault_window() override {
    post([] { destroy_window(kVaultLabel); });
  }
  bool open_vault_window(const url::Url& vault_url) override {
    return post_and_wait<bool>([url = vault_url] {
             return tray::open_vault_window(url, /*hidden=*/false).has_value();
           })
        .value_or(false);
  }
  void close_setup_window() override {
    post([] { close_window(kSetupLabel); });
  }
  void post(std::function<void()> work) override { tray::post(std::move(work)); }
  probe::ProbeOutcome probe_vault(const url::Url& vault_url) override {
    return probe::probe_vault_in_module(vault_url);
  }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

void set_vault_address(std::string address,
                       std::function<void(const std::optional<std::string>&)> done) {
  auto task = [address = std::move(address), done]() mutable {
    std::optional<std::string> result;
    try {
      WindowHost host;
      result = shell::run_set_vault_address(address, host);
    } catch (...) {
      result = "save_failed";  // the page must never be left waiting
    }
    // Posted, so that `done` runs on the main thread rather than on this worker.
    post([done, result] { done(result); });
  };
  auto worker = thread::start({"pelmoran-command"}, std::move(task));
  if (worker) {
    worker->detach();
  } else {
    // No worker ran, so `done` is called here, on the caller's thread, without a post.
    done(std::string("save_failed"));
  }
}

}  // namespace pelmoran::tray
