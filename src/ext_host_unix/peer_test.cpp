/*
 * Checks that this process's executable is read with its canonical path and a known mount
 * namespace, and that it matches itself when read again by pid. Then it runs same_executable
 * through file, path, namespace and device cases in both argument orders.
 */
#include "ext_host_unix/peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelmoran::ext_host {
namespace {

TEST(PeerTest, OwnExecutableIsTheRunningFileByItsPath) {
  const auto own = own_executable();
  ASSERT_TRUE(own);
  // The link text, with no " (deleted)" suffix, equals the canonical path of the running file.
  EXPECT_EQ(own->path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_NE(own->mount_namespace, FileId{});
  const auto again = executable_of(::getpid());
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_executable(*own, *again));
  // pid 0 is rejected before /proc is read.
  EXPECT_FALSE(executable_of(0));
}

TEST(PeerTest, SameFileOrSamePathInTheSameNamespaceOnTheSameFileSystem) {
  // The fields are the file's {device, inode}, the path, then the mount namespace's {device,
  // inode}.
  const Executable app{{10, 100}, "/usr/bin/pelmoran-desktop", {3, 4026531841}};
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
      {"the same path in another mount namespace",
       [](Executable& e) {
         e.file.inode = 101;
         e.mount_namespace.inode += 1;
       },
       false},
      {"the same path on another file system, as a detached mount shows it",
       [](Executable& e) {
         // The same inode number on another device is another file, and the path match then fails
         // its device check.
         e.file = {11, 100};
       },
       false},
      {"the same path, but no namespace could be read",
       [](Executable& e) {
         e.file.inode = 101;
         // A namespace that is unknown on either side stops the path fallback, whichever order the
         // arguments come in.
         e.mount_namespace = {};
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

}  // namespace
}  // namespace pelmoran::ext_host
