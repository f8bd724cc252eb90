// quorvel-agent: the program entry. Everything lives in the libraries; see
// src/frame for the command line and the process frame, src/cmd for the
// commands, whose table is handed to the frame here.
//
// Two settings for the footprint of a long-running monitor (measured in
// docs/performance.md, "Footprint at rest"):
// - GnuTLS comes into the process only as a dependency of libcurl's RTMP and
//   LDAP support, which the agent never uses (its transfers are http and
//   https over OpenSSL, and those two libraries call gnutls_global_init()
//   themselves before they use GnuTLS). GnuTLS's library constructor would
//   still initialise it at load time and keep about 0.9 MiB resident. The
//   library asks the weak hook `_gnutls_global_init_skip` whether to skip
//   that; the executable defines it (and exports it, see CMakeLists.txt).
// - One malloc arena for all threads: each further arena keeps its own
//   partly used pages resident, and no thread of the agent allocates enough
//   for the arena lock to matter (small blocks come from per-thread caches).
//
// Before anything else the process marks itself not dumpable: its memory
// holds the API key, the client's private key and the service's tokens, so
// a crash leaves no core file with them, and only root may attach a
// debugger or read its /proc files that reveal memory (environ, mem). What
// the agent reads of its own /proc (exe, cmdline, cgroup, fd) stays open to
// it, and a program it starts (traceroute) is dumpable again after exec.
#include <malloc.h>
#include <sys/prctl.h>

#include "cmd/commands.h"
#include "frame/root_command.h"

extern "C" int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // cannot fail for these arguments
  mallopt(M_ARENA_MAX, 1);
  return quorvel::frame::Main(argc, argv, quorvel::cmd::DefaultWiring());
}
