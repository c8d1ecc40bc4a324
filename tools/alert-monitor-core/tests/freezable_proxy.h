// FreezableProxy: a TCP proxy on 127.0.0.1 for tests, which can stop
// forwarding without closing anything.
//
// A frozen proxy neither reads nor writes its connections: no FIN, no RST,
// and the kernel still acknowledges and answers keepalive probes, as a
// partition behind a load balancer looks. New connections are accepted (and
// connected to the target) but frozen too. Thawing forwards everything that
// waited. One thread moves the bytes; every wait in it is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace ws_test {

class FreezableProxy {
 public:
  // Forwards connections made to port() to 127.0.0.1:`target_port`.
  explicit FreezableProxy(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("the proxy cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;
  ~FreezableProxy() {
    stop_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) {
      ::close(pair.fds[0]);
      ::close(pair.fds[1]);
    }
    ::close(listener_);
  }

  int port() const { return port_; }
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }

 private:
  struct Pair {
    int fds[2];  // client side, target side
    bool read_open[2] = {true, true};
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(target_port_);
    if (target < 0 ||
        ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (target >= 0) ::close(target);
      return;
    }
    pairs_.push_back(Pair{{client, target}});
  }

  // Moves what one side has to the other; false once the pair is done.
  static bool forward(Pair& pair, int from) {
    char buffer[65536];
    const ssize_t n = ::recv(pair.fds[from], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      pair.read_open[from] = false;
      ::shutdown(pair.fds[1 - from], SHUT_WR);
      return pair.read_open[1 - from];
    }
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = ::send(pair.fds[1 - from], buffer + sent,
                               static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      const bool frozen = frozen_;
      if (!frozen) {
        for (const Pair& pair : pairs_) {
          for (int side = 0; side < 2; ++side) {
            fds.push_back(
                {pair.fds[side], static_cast<short>(pair.read_open[side] ? POLLIN : 0), 0});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      if (frozen) continue;
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < fds.size() / 2 && i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        bool alive = true;
        for (int side = 0; side < 2 && alive; ++side) {
          if (fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) {
            alive = forward(pair, side);
          }
        }
        if (alive) {
          kept.push_back(pair);
        } else {
          ::close(pair.fds[0]);
          ::close(pair.fds[1]);
        }
      }
      // Pairs accepted during this round were not polled yet: keep them.
      for (std::size_t i = fds.size() / 2; i < pairs_.size(); ++i) kept.push_back(pairs_[i]);
      pairs_ = std::move(kept);
    }
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<Pair> pairs_;  // the proxy thread's only
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ws_test
