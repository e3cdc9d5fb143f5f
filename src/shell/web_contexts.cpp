#include "shell/web_contexts.hpp"

#include <optional>
#include <string>
#include <utility>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "shell/setup_scheme.hpp"

namespace pelmoran::tray {
namespace {

// WebKit would create the vault's web data folders (its local storage, databases and cache)
// readable by every local user. A folder that cannot be made private leaves the vault without
// stored web data.
std::optional<std::pair<std::string, std::string>> private_webview_folders() {
  const auto folder = folders::local_data_folder();
  if (!folder) return std::nullopt;
  const auto data = *folder / "webview";
  const auto cache = *folder / "webview-cache";
  for (const auto& path : {*folder, data, cache}) {
    if (auto made = files::make_private_folder(path); !made) {
      diag::report("could not set up the vault window",
                   "cannot make " + path.string() + " private: " + made.error().message() +
                       "; the vault's web data is kept in memory only");
      return std::nullopt;
    }
  }
  return std::pair{data.string(), cache.string()};
}

const std::optional<std::pair<std::string, std::string>>& webview_folders() {
  static const auto folders = private_webview_folders();
  return folders;
}

}  // namespace

void prepare_vault_web_data() { (void)webview_folders(); }

WebKitWebContext* vault_web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebsiteDataManager* manager = nullptr;
    if (const auto& folders = webview_folders()) {
      manager =
          webkit_website_data_manager_new("base-data-directory", folders->first.c_str(),
                                          "base-cache-directory", folders->second.c_str(), nullptr);
    } else {
      manager = webkit_website_data_manager_new_ephemeral();
    }
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The remote page's web process runs confined (bubblewrap): no files, no session bus.
    webkit_web_context_set_sandbox_enabled(made, TRUE);
    return made;
  }();
  return context;
}

WebKitWebContext* setup_web_context(const AppContext* app_context) {
  static WebKitWebContext* context = [app_context] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    register_setup_scheme(made, app_context);
    return made;
  }();
  return context;
}

}  // namespace pelmoran::tray
