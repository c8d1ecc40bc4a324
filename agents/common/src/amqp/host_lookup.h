// Looking up the broker's host name within a deadline, and leaving a lookup
// when the connection stops.
//
// getaddrinfo has no deadline of its own and cannot be interrupted. The
// lookup therefore runs on a detached thread that shares only a small state
// with its waiter (the outcome and a descriptor of its own): the I/O thread
// waits for it at most until the step's deadline, or until a stop wakes it,
// and then goes on without it. A resolver that hangs leaves that one small
// thread behind, which ends by itself when the system resolver gives up; the
// connection's own thread is never held.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp::detail {

// One address found for a host: what socket(2) and connect(2) need.
struct HostAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

using HostAddresses = std::vector<HostAddress>;

// Looks up a host and a numeric port; may block for as long as it likes.
// Failures read "could not resolve host HOST: REASON".
using HostResolver =
    std::function<Result<HostAddresses>(const std::string& host, const std::string& port)>;

// getaddrinfo, for TCP.
Result<HostAddresses> system_lookup(const std::string& host, const std::string& port);

// Looks up `host`:`port` for a TCP connection. Waits until `deadline` at
// most: past it, fails with "could not resolve host HOST: no answer within
// `timeout_text`". Whenever `wake_fd` becomes readable its counter (an
// eventfd's) is read and `abandoned()` asked; when it says true the lookup
// fails at once with `abandoned_text`. Other failures carry the resolver's
// text ("could not resolve host HOST: Name or service not known").
// `resolve` runs on the lookup's thread, which nothing waits for.
Result<HostAddresses> lookup_host(const std::string& host, int port,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::string& timeout_text, int wake_fd,
                                  const std::function<bool()>& abandoned,
                                  const std::string& abandoned_text,
                                  HostResolver resolve = &system_lookup);

// The numeric form of `address` ("127.0.0.1", "::1"), for a client library
// that looks the host up again.
std::string numeric_host(const HostAddress& address);

}  // namespace zorvane_common::amqp::detail
