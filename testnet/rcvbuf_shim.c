/* Loaded into the test network's chronyd with LD_PRELOAD: every UDP socket it
 * opens gets a 32 MiB receive buffer (SO_RCVBUFFORCE, which root may set past
 * net.core.rmem_max; that sysctl is read-only inside a network namespace).
 * With the default buffer a burst of thousands of queries from one batch
 * overflows it and the lost queries time out, so the test server, not the
 * agent under test, would set the batch time. chronyd sets no size itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
  static int (*real_socket)(int, int, int);
  if (real_socket == 0) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (real_socket == 0) return -1;
  int fd = real_socket(domain, type, protocol);
  if (fd >= 0 && (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_DGRAM) {
    int size = 32 << 20;
    /* Best effort: without the privilege the default buffer stays. */
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  }
  return fd;
}
