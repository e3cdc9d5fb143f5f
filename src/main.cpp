// The one executable. The role is chosen from the command line before anything is loaded: the
// native-messaging host and the clean-up run never map GTK or WebKit, whose start-up alone costs
// more than the host's whole run, so the tray application lives in a module loaded only here.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ext_host_unix/native_host.hpp"
#include "lib/forget_pin.hpp"
#include "shell/identity.hpp"
#include "shell/roles.hpp"

namespace {

using TrayRun = int (*)(int argc, char** argv);

// The module sits beside the executable, whatever the working folder.
std::string tray_module_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "libpelmoran-tray.so";
  std::string path(self, static_cast<std::size_t>(n));
  path.resize(path.rfind('/') + 1);
  return path + "libpelmoran-tray.so";
}

int run_tray(int argc, char** argv) {
  void* module = ::dlopen(tray_module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "error while building %s: %s\n", pelmoran::shell::kProductName.data(),
                 ::dlerror());
    return 101;
  }
  auto* entry = reinterpret_cast<TrayRun>(::dlsym(module, "pelmoran_tray_run"));
  if (entry == nullptr) {
    std::fprintf(stderr, "error while building %s: %s\n", pelmoran::shell::kProductName.data(),
                 ::dlerror());
    return 101;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // With these set, WebKit opens a remote inspector that lists the vault page.
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  // The TPM library writes its own lines to stderr, a wrong PIN among them; ours are the only
  // diagnostics. Set while the process has one thread, unless asked for.
  ::setenv("TSS2_LOG", "all+none", /*overwrite=*/0);

  std::vector<std::string_view> args(argv, argv + argc);
  using pelmoran::shell::Role;
  switch (pelmoran::shell::choose_role(args)) {
    case Role::kNativeHost:
      pelmoran::ext_host::run_native_host();
      return 0;
    case Role::kRefusal:
      return 0;
    case Role::kForgetPin:
      pelmoran::forget_pin::run();
      return 0;
    case Role::kTray:
      return run_tray(argc, argv);
  }
  return 0;
}
