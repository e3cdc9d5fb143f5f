// A helper's own first steps, apart from its start so that a helper links only these.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "linux/helper_process.hpp"

namespace pelmoran::helper {
namespace {

// No dump of this process reaches a file or a crash handler. One byte, not 0: a piped crash
// handler is started whatever the limit except 1, and a core file needs a page.
void refuse_dumps() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = core.rlim_max = std::min<rlim_t>(1, core.rlim_max);
    (void)::setrlimit(RLIMIT_CORE, &core);
  }
}

// Standard output and error go nowhere: no file that the helper opens may take their place.
void fill_standard_descriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

void settle_in() {
  // Before anything else, so that an app that ends from here on takes the helper with it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // An app that ended before that, while the libraries' constructors ran, is no longer the
  // parent: the socket that it made still names it.
  ucred maker{};
  socklen_t size = sizeof maker;
  if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEERCRED, &maker, &size) == 0 && maker.pid > 0 &&
      maker.pid != ::getppid()) {
    ::_exit(1);
  }
  refuse_dumps();
  fill_standard_descriptors();
}

}  // namespace pelmoran::helper
