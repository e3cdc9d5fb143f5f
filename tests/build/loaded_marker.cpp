// Linked into a test module of another build: when the module is loaded, its static constructors
// run, and this one leaves a file where PELMORAN_TEST_LOADED_MARKER says, so that a test sees
// whether any of the module's code ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void mark_loaded() {
  const char* marker = std::getenv("PELMORAN_TEST_LOADED_MARKER");
  if (marker == nullptr || *marker == '\0') return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace
