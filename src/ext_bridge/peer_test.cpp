#include "ext_bridge/peer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelmoran::ext_host {
namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(PeerTest, OwnExecutableIsTheRunningFileByItsPath) {
  const auto own = own_executable();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_NE(own->mount_id, 0u);
  const auto again = executable_of(::getpid());
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_executable(*own, *again));
  EXPECT_FALSE(executable_of(0));
}

TEST(PeerTest, SameFileOrSamePathOnTheSameMount) {
  const Executable app{{10, 100}, "/usr/bin/pelmoran-desktop", 27};
  struct Case {
    const char* what;
    void (*change)(Executable&);
    bool same;
  };
  const Case cases[] = {
      {"the same file under another name", [](Executable& e) { e.path = "/opt/p"; }, true},
      {"a new file renamed over the old one", [](Executable& e) { e.file.inode = 101; }, true},
      {"another file at another path",
       [](Executable& e) {
         e.file.inode = 101;
         e.path = "/home/u/pelmoran-desktop";
       },
       false},
      {"the same path on another mount, as a bind mount in another namespace shows it",
       [](Executable& e) {
         e.file.inode = 101;
         e.mount_id = 88;
       },
       false},
      {"the same path, but no mount could be read",
       [](Executable& e) {
         e.file.inode = 101;
         e.mount_id = 0;
       },
       false},
      {"links that could not be read",
       [](Executable& e) {
         e.file.inode = 101;
         e.path.clear();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Executable other = app;
    c.change(other);
    // Both sides check each other: the relation is the same either way round.
    EXPECT_EQ(same_executable(app, other), c.same);
    EXPECT_EQ(same_executable(other, app), c.same);
  }
  Executable no_path = app;
  no_path.path.clear();
  EXPECT_TRUE(same_executable(no_path, no_path)) << "the file alone still matches";
}

// A process of the same user bind-mounts another program over our executable's path in a user and
// mount namespace of its own; a process in our namespace then runs it through /proc/PID/root. Its
// /proc/PID/exe names our path, on our file system; only the mount tells it apart.
TEST(PeerTest, OurPathForgedInAnotherMountNamespaceIsRefused) {
  const auto own = own_executable();
  ASSERT_TRUE(own);
  // Beside our executable, so that the forged file is on the same file system.
  const std::filesystem::path dir =
      std::filesystem::path(own->path).parent_path() / ("peer-forge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto forged = dir / "forged";
  std::filesystem::copy_file("/bin/sleep", forged,
                             std::filesystem::copy_options::overwrite_existing);
  const pid_t holder =
      spawn({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
             "mount --bind '" + forged.string() + "' '" + own->path + "' && exec sleep 30"});
  ASSERT_GT(holder, 0);
  const std::string through = "/proc/" + std::to_string(holder) + "/root" + own->path;
  struct stat forged_info {};
  ASSERT_EQ(::stat(forged.c_str(), &forged_info), 0);
  bool mounted = false;
  for (int i = 0; i < 200 && !mounted; ++i) {
    struct stat seen {};
    mounted = ::stat(through.c_str(), &seen) == 0 && seen.st_ino == forged_info.st_ino &&
              seen.st_dev == forged_info.st_dev;
    if (!mounted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!mounted) {
    end(holder);
    GTEST_SKIP() << "unprivileged user and mount namespaces are not available here";
  }
  const pid_t fake = spawn({through, "30"});
  ASSERT_GT(fake, 0);
  std::optional<Executable> seen;
  for (int i = 0; i < 200; ++i) {
    seen = executable_of(fake);
    if (seen && seen->file != own->file) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end(fake);
  end(holder);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(seen);
  // The forgery reaches every condition but the mount: our path, our file system.
  EXPECT_EQ(seen->path, own->path);
  EXPECT_EQ(seen->file.device, own->file.device);
  EXPECT_NE(seen->file, own->file);
  EXPECT_NE(seen->mount_id, own->mount_id);
  EXPECT_FALSE(same_executable(*seen, *own));
  EXPECT_FALSE(same_executable(*own, *seen));
}

}  // namespace
}  // namespace pelmoran::ext_host
