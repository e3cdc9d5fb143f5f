// What the vault view hands to the system's browser, on a real WebKitGTK view under a private
// Xvfb, with the desktop's default browser replaced by a script that records what it was given.
#include "shell/hardening.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/endpoint.hpp"
#include "support/private_display.hpp"
#include "support/temp_folder.hpp"
#include "url/url.hpp"

namespace pelmoran::tray {
namespace {

using namespace std::chrono_literals;

testing::TempFolder& home() {
  static testing::TempFolder folder("pelmoran-hardening");
  return folder;
}

// Set before GLib first reads them: it keeps what it saw first.
[[maybe_unused]] const bool kHome = [] {
  ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
  return true;
}();

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

// The desktop's handler of web links: a script that appends each URL it is given to a log.
std::filesystem::path install_recording_browser() {
  const auto log = home() / "opened.log";
  const auto script = home() / "browser.sh";
  std::filesystem::create_directories(home() / "data" / "applications");
  std::filesystem::create_directories(home() / "config");
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(home() / "data" / "applications" / "recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  std::ofstream(home() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n"
         "x-scheme-handler/http=recording-browser.desktop\n";
  return log;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

// window.open and links into a new window, each to the endpoint's folder and elsewhere.
constexpr char kPage[] = R"(<!doctype html><body><script>
for (const url of ["/app/__desktop/quick-unlock", "/app/__desktop/", "/app/elsewhere",
                   "https://other.example/app/__desktop/x", "https://other.example/x"]) {
  window.open(url);
}
for (const url of ["/app/__desktop/link", "/app/link"]) {
  const link = document.createElement("a");
  link.href = url;
  link.target = "_blank";
  document.body.appendChild(link);
  link.click();
}
</script></body>)";

TEST(Hardening, NewWindowsGoToTheSystemBrowserButNeverToTheEndpointFolder) {
  const auto log = install_recording_browser();
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const auto vault = url::parse("https://vault.example:8443/");
  ASSERT_TRUE(harden_vault_webview(window, view, *vault));
  // No click is needed for the page's own window.open here.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  install_desktop_endpoint(view, *vault, [](WebKitWebView* ready) {
    webkit_web_view_load_html(ready, kPage, "https://vault.example:8443/app/");
  });
  const std::vector<std::string> expected = {"https://other.example/x",
                                             "https://vault.example:8443/app/elsewhere",
                                             "https://vault.example:8443/app/link"};
  EXPECT_TRUE(testing::spin_until([&] { return lines_of(log).size() >= expected.size(); }, 60s));
  // Anything late would show by now.
  (void)testing::spin_until([] { return false; }, 2s);
  EXPECT_EQ(lines_of(log), expected);
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
}  // namespace pelmoran::tray
