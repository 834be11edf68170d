/* Preloaded into a program (LD_PRELOAD) to set TCP_NODELAY on every TCP
   socket it connects, so that a benchmark can show what Nagle's algorithm
   and the peer's delayed ACK cost that program. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stddef.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  int (*real)(int, const struct sockaddr*, socklen_t) =
      (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  int type = 0;
  socklen_t size = sizeof type;
  if (address != NULL && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return real != NULL ? real(fd, address, length) : -1;
}
