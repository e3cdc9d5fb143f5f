#include "shell/web_contexts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "shell/address_page_scheme.hpp"
#include "shell/cookie_store.hpp"

namespace pelmoran::tray {
namespace {

struct WebviewFolders {
  std::string data;
  std::string cache;
  // The database of the cookies that outlive the session; none when it cannot be kept, which
  // costs the sign-ins that last, not the rest of the web data.
  std::optional<std::string> cookies;
};

// The cookie database ready for libsoup: a damaged one set aside first (libsoup would keep no
// cookie in it and say nothing of ours), then made the user's alone. None when it cannot be
// written; each failure says so in one line.
std::optional<std::string> private_cookie_store(const std::filesystem::path& cookies) {
  if (const auto damage = cookie_store_damage(cookies.string())) {
    const auto aside = set_cookie_store_aside(cookies.string());
    diag::report("vault window",
                 "the saved sign-ins were unreadable (" + *damage + ") and were reset" +
                     (aside ? "; " + *aside : "; the damaged file is kept as " +
                                                  cookies.string() + ".bad"));
    if (aside) return std::nullopt;
  }
  // SQLite gives its journals the database's own mode, so the cookies and every file beside them
  // are the user's alone; an empty file is a new database to it.
  const int fd = ::open(cookies.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    const std::error_code error(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
    diag::report("vault window", "cannot keep the vault's sign-ins in " + cookies.string() +
                                     ": " + error.message() +
                                     "; they last only while the app runs");
    return std::nullopt;
  }
  ::close(fd);
  return cookies.string();
}

// WebKit would create the vault's web data folders (its local storage, databases, cookies and
// cache) readable by every local user. A folder that cannot be made private leaves the vault
// without stored web data.
std::optional<WebviewFolders> private_webview_folders() {
  const auto folder = folders::local_data_folder();
  const auto cache_root = folders::cache_folder();
  if (!folder || !cache_root) return std::nullopt;
  const auto data = *folder / "webview";
  const auto cache = *cache_root / "webview";
  for (const auto& path : {*folder, data, *cache_root, cache}) {
    if (auto made = files::make_private_folder(path); !made) {
      diag::report("could not set up the vault window",
                   "cannot make " + path.string() + " private: " + made.error().message() +
                       "; the vault's web data is kept in memory only");
      return std::nullopt;
    }
  }
  // The cache's old place, from before it moved under the cache folder: only fetched pages.
  std::error_code ignored;
  std::filesystem::remove_all(*folder / "webview-cache", ignored);
  return WebviewFolders{data.string(), cache.string(), private_cookie_store(data / "cookies.sqlite")};
}

const std::optional<WebviewFolders>& webview_folders() {
  static const auto folders = private_webview_folders();
  return folders;
}

}  // namespace

void prepare_vault_web_data() { (void)webview_folders(); }

WebKitWebContext* vault_web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebsiteDataManager* manager = nullptr;
    const auto& folders = webview_folders();
    if (folders) {
      manager =
          webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                          "base-cache-directory", folders->cache.c_str(), nullptr);
      // WebKit keeps cookies in memory unless told where to store them: a sign-in the vault
      // meant to last ("remember this device") would end with the app, or with WebKit's network
      // process. Session cookies stay in memory, as a browser keeps them.
      if (folders->cookies) {
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager), folders->cookies->c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      }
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
