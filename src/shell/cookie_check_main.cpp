// The cookie check's helper: SQLite's quick check of the vault's cookie database, read only, in a
// process of its own, so that the tray maps no SQLite but WebKit's. The database's path is its one
// argument; its answer goes back over the socket that is its standard input. It writes no file.
#include <unistd.h>

#include "linux/fd.hpp"
#include "linux/helper_process.hpp"
#include "shell/cookie_check.hpp"
#include "shell/cookie_check_reply.hpp"

int main(int argc, char** argv) {
  using namespace pelmoran;
  helper::settle_in();
  if (argc != 2) return 2;
  const auto reply = tray::encode_check_reply(tray::cookie_database_damage(argv[1]));
  // The tray stops reading at its bound, and the helper dies with it.
  return io::send_all(STDIN_FILENO, reply, io::kNoDeadline) ? 0 : 1;
}
