// SilentListener: a TCP port on 127.0.0.1 where a broker seems to be and
// never says anything. The listening socket never accepts: the kernel
// completes the connections into its backlog, so a client connects and then
// waits for an answer that never comes. With `refuse_handshakes`, the
// backlog is filled first, so that the TCP handshake of a further connection
// is never answered either. A `port` of its own (0: any free one) lets it
// take the place of a broker or proxy that was listening there.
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
  explicit SilentListener(bool refuse_handshakes = false, std::uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 listen(fd_, refuse_handshakes ? 0 : 64) == 0;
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
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listening_; }
  // Stops listening: the connections waiting in the backlog are reset.
  void close() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
  bool listening_ = false;
};

}  // namespace zorvane_test
