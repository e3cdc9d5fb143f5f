#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace pelmoran::testing {

// A private Xvfb for the whole test program, with GTK initialised on it; stopped by its process
// id. Register it with ::testing::AddGlobalTestEnvironment.
class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      // -noreset: a server resets when its last client leaves, and on a loaded machine the next
      // client may come while it does ("cannot open display").
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1024x768x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The smallest CPU quota on the way from this process's control group to the root (cgroup v2's
// cpu.max, "QUOTA PERIOD" or "max PERIOD"), in processors rounded up; 0 where there is none.
inline int cpu_quota() {
  std::ifstream own("/proc/self/cgroup");
  std::string line, group;
  while (std::getline(own, line)) {
    if (line.starts_with("0::")) group = line.substr(3);
  }
  if (group.empty()) return 0;
  int found = 0;
  for (std::filesystem::path folder = std::filesystem::path("/sys/fs/cgroup") / group.substr(1);;
       folder = folder.parent_path()) {
    std::string limit;
    long long period = 0;
    if (std::ifstream cpu_max(folder / "cpu.max");
        cpu_max >> limit >> period && period > 0 && limit != "max") {
      const long long quota = std::atoll(limit.c_str());
      const int allowed = std::max(1, static_cast<int>((quota + period - 1) / period));
      found = found == 0 ? allowed : std::min(found, allowed);
    }
    if (folder == "/sys/fs/cgroup" || !folder.has_relative_path()) return found;
  }
}

// How many times slower than idle this machine runs now, as its run queue per processor says: 1
// on an idle machine, more on one that other builds and tests load, at most 4.
inline double load_stretch() {
  double load = 0;
  // The processors this process may run on (`taskset`, a CI runner's share, a CPU quota), not
  // the machine's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int processors = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (const int quota = cpu_quota(); quota > 0) processors = std::min(processors, quota);
  if (::getloadavg(&load, 1) != 1 || processors < 1) return 1;
  return std::clamp(load / double(processors), 1.0, 4.0);
}

// Runs the main loop until `done` holds or the time is up: `limit` on an idle machine, and as
// many times longer as the machine is slower now.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * load_stretch());
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

}  // namespace pelmoran::testing
