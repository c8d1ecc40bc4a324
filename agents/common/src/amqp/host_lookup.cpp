/*
 * Resolves a host name on a detached thread while the caller polls for the result, the deadline or
 * a wake-up. The thread stores its outcome in shared state and then signals an eventfd; the caller
 * looks at that state before each wait. The two sides own separate descriptors and share the state
 * by reference count, so either may finish first. The blocking resolver copies its results into
 * plain values, and numeric_host turns one of them back into text.
 */
#include "host_lookup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "reply_text.h"

namespace zorvane_common::amqp::detail {
namespace {

// What the lookup thread and its waiter share.
struct Shared {
  std::mutex mutex;
  // Empty until the resolver has returned.
  std::optional<Result<HostAddresses>> outcome;  // guarded by `mutex`
};

}  // namespace

Result<HostAddresses> system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port must be digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // errno describes the failure only for EAI_SYSTEM; other codes have their own texts.
    const std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return ClientError{fmt::format("could not resolve host {}: {}", host, reason)};
  }
  HostAddresses addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    // A longer address would overrun the fixed storage that the copy below fills.
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HostAddress address;
    address.family = at->ai_family;
    address.socktype = at->ai_socktype;
    address.protocol = at->ai_protocol;
    std::memcpy(&address.address, at->ai_addr, at->ai_addrlen);
    address.length = at->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    return ClientError{fmt::format("could not resolve host {}: no address found", host)};
  }
  return addresses;
}

namespace {

// Writes one event to `fd` and closes it; the waiter may be gone already.
void signal_and_close(int fd) {
  const std::uint64_t one = 1;
  ssize_t written = 0;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  ::close(fd);
}

// Resets the counter to zero, so that the next poll does not return at once for an event already
// seen.
void drain_counter(int fd) {
  std::uint64_t counter = 0;
  [[maybe_unused]] const auto n = ::read(fd, &counter, sizeof counter);
}

}  // namespace

Result<HostAddresses> lookup_host(const std::string& host, int port,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::string& timeout_text, int wake_fd,
                                  const std::function<bool()>& abandoned,
                                  const std::string& abandoned_text, HostResolver resolve) {
  // A connection that is already stopping starts no thread.
  if (abandoned()) return ClientError{abandoned_text};
  const int ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready_fd < 0) {
    return ClientError{fmt::format("could not resolve host {}: {}", host, os_error_text(errno))};
  }
  // The thread writes to a descriptor of its own, so that closing ours never
  // leaves it writing to a number that was reused meanwhile.
  const int thread_fd = ::fcntl(ready_fd, F_DUPFD_CLOEXEC, 0);
  if (thread_fd < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(ready_fd);
    return ClientError{fmt::format("could not resolve host {}: {}", host, os_error_text(error))};
  }
  auto shared = std::make_shared<Shared>();
  try {
    // Everything is captured by value, since the thread may outlive this call and its arguments.
    std::thread([shared, thread_fd, host, port = std::to_string(port),
                 resolve = std::move(resolve)] {
      auto outcome = resolve(host, port);
      {
        // The outcome is stored before the event is sent. The other way round, the waiter could
        // drain the event, find nothing and sleep until the deadline.
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
      }
      signal_and_close(thread_fd);
    }).detach();
  } catch (const std::system_error& error) {
    ::close(thread_fd);
    ::close(ready_fd);
    // No thread was started, so both descriptors are still this function's to close.
    return ClientError{fmt::format("could not resolve host {}: {}", host, error.what())};
  }

  std::optional<Result<HostAddresses>> outcome;
  for (;;) {
    {
      // Checked before the deadline, so an answer that is already there counts even if time has
      // just run out.
      std::lock_guard lock(shared->mutex);
      if (shared->outcome) {
        outcome = std::move(shared->outcome);
        break;
      }
    }
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down would give 0 and end the
    // wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome = ClientError{fmt::format("could not resolve host {}: {}", host, timeout_text)};
      break;
    }
    pollfd fds[2] = {{ready_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // A negative `wake_fd` is left out of the set. The wait is capped at what poll's int can hold,
    // and the loop goes on after it.
    const int ready = ::poll(
        fds, wake_fd >= 0 ? 2 : 1,
        static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max())));
    if (ready <= 0) continue;  // EINTR, or the deadline (checked above)
    if (fds[0].revents != 0) drain_counter(ready_fd);
    if (wake_fd >= 0 && fds[1].revents != 0) {
      // Drained before asking: a stop signalled in between makes the descriptor readable again,
      // whereas draining afterwards could swallow it. A wake-up for another reason just resumes
      // the wait.
      drain_counter(wake_fd);
      if (abandoned()) {
        outcome = ClientError{abandoned_text};
        break;
      }
    }
  }
  ::close(ready_fd);
  // Each way out of the loop has set `outcome`.
  return std::move(*outcome);
}

// Returns an empty string when the address cannot be formatted.
std::string numeric_host(const HostAddress& address) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.address), address.length, text,
                    sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

}  // namespace zorvane_common::amqp::detail
