// The endpoint's block as the engine gets it: how many patterns, how many bytes of rules, and how
// long the engine takes to compile them into a fresh filter store (what each start pays when the
// store's folder is new). Usage: endpoint_block_bench [ROUNDS [RULES_FILE]], the file's rules in
// place of the block's, to weigh a variant; endpoint_block_bench --dump writes the block's rules.
#include <glib.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quick/block_rule.hpp"
#include "quick/endpoint.hpp"
#include "shell/endpoint.hpp"

namespace {

struct Compile {
  GMainLoop* loop = nullptr;
  bool ok = false;
  std::string error;
};

// User and system time of the whole process, in seconds: the engine compiles on a thread of its
// own, and on a loaded machine the wall clock mostly measures the others.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto& compile = *static_cast<Compile*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  compile.ok = filter != nullptr;
  if (error != nullptr) compile.error = error->message;
  g_clear_error(&error);
  if (filter != nullptr) webkit_user_content_filter_unref(filter);
  g_main_loop_quit(compile.loop);
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = argc > 1 && std::string(argv[1]) == "--dump";
  const int rounds = argc > 1 && !dump ? std::max(1, std::atoi(argv[1])) : 5;
  const auto patterns = pelmoran::quick::folder_block_patterns(pelmoran::quick::kEndpointFolder);
  auto rules = pelmoran::tray::endpoint_block_rules();
  if (argc > 2) {
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(argv[2], &text, &length, nullptr)) return 1;
    rules = std::string(text, length);
    g_free(text);
  }
  if (!rules) {
    std::fprintf(stderr, "no rules: ICU lists no case mappings\n");
    return 1;
  }
  if (dump) {
    std::fputs(rules->c_str(), stdout);
    return 0;
  }
  if (argc > 2) {
    std::printf("rules of %s: %zu bytes\n", argv[2], rules->size());
  } else {
    std::size_t longest = 0;
    for (const auto& pattern : patterns) longest = std::max(longest, pattern.size());
    std::printf("%zu patterns, the longest %zu bytes; rules %zu bytes\n", patterns.size(), longest,
                rules->size());
  }

  std::vector<double> seconds;
  std::vector<double> cpu;
  for (int i = 0; i < rounds; ++i) {
    char* folder = g_dir_make_tmp("pelmoran-block-bench-XXXXXX", nullptr);
    if (folder == nullptr) return 1;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
    GBytes* source = g_bytes_new(rules->data(), rules->size());
    Compile compile;
    compile.loop = g_main_loop_new(nullptr, FALSE);
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    webkit_user_content_filter_store_save(store, "bench", source, nullptr, on_saved, &compile);
    g_main_loop_run(compile.loop);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpu_seconds() - cpu_start);
    g_main_loop_unref(compile.loop);
    g_bytes_unref(source);
    g_object_unref(store);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    g_free(folder);
    if (!compile.ok) {
      std::fprintf(stderr, "the engine refused the rules: %s\n", compile.error.c_str());
      return 1;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf(
      "engine compile over %d rounds: median %.3f s (min %.3f, max %.3f), CPU time median %.3f s "
      "(min %.3f, max %.3f)\n",
      rounds, seconds[seconds.size() / 2], seconds.front(), seconds.back(), cpu[cpu.size() / 2],
      cpu.front(), cpu.back());
  return 0;
}
