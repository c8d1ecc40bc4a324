/*
 * Sets the TCP options that let the kernel notice a dead peer on an open socket, and reports
 * whether the keepalive and timeout ones were accepted.
 */
#include "alert_monitor_core/ws_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace alert_monitor_core::ws_consumer {
namespace {

// A connection idle for 30 seconds is probed, then again at 10 second intervals while no answer
// comes.
constexpr int KEEPALIVE_IDLE_SECONDS = 30;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;

bool set_int_option(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket) noexcept {
  if (!socket.is_open()) return false;
  const int fd = socket.native_handle();
  (void)set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // The first option refused ends the chain with false; those set before it stay set.
  return set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS) &&
         set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS) &&
         set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(TCP_USER_TIMEOUT_MS));
}

}  // namespace alert_monitor_core::ws_consumer
