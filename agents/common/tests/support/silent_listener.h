// SilentListener: a TCP port on 127.0.0.1 where a broker seems to be and
// never says anything. The listening socket never accepts: the kernel
// completes the connections into its backlog, so a client connects and then
// waits for an answer that never comes. With `refuse_handshakes`, the
// backlog is filled first, so that the TCP handshake of a further connection
// is never answered either.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace zorvane_test {

class SilentListener {
 public:
  explicit SilentListener(bool refuse_handshakes = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, refuse_handshakes ? 0 : 64);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // A full backlog drops further handshakes: connect until one hangs.
    for (int i = 0; refuse_handshakes && i < 8; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(client);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      pollfd p{client, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) break;
    }
  }
  ~SilentListener() {
    for (const int fd : fillers_) close(fd);
    close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane_test
