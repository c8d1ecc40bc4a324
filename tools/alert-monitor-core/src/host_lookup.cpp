/*
 * Runs a blocking resolver call on a detached thread and passes its result to a coroutine through
 * a mutex-guarded slot and an eventfd. The constructor either starts that thread or fills the slot
 * with an error itself. The thread stores the result before it signals, and the waiter looks in
 * the slot before each sleep, so a result that comes early is not missed.
 */
#include "host_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace alert_monitor_core::ws_consumer {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct HostLookup::Shared {
  std::mutex mutex;
  std::optional<Outcome> outcome;  // guarded by `mutex`
};

namespace {

// Writes one event to `fd` and closes it; the reader may be gone already.
void signal_and_close(int fd) {
  const std::uint64_t one = 1;
  ssize_t written = 0;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace

HostLookup::Outcome HostLookup::system_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno.
    return std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  Endpoints endpoints;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // The endpoint's storage fits an IPv4 or IPv6 address; the family check above keeps this copy
    // within it.
    std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
    endpoint.resize(at->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return std::string("no address found");
  return endpoints;
}

HostLookup::HostLookup(net::any_io_executor executor, std::string host, std::string port,
                       Resolve resolve)
    : shared_(std::make_shared<Shared>()), ready_(std::move(executor)) {
  const auto fail = [this](std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->outcome = Outcome(std::move(text));
  };
  const int ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready_fd < 0) {
    // ready_ stays closed here, yet wait() still returns this error because it checks the outcome
    // before the descriptor.
    fail("cannot create the lookup's descriptor");
    return;
  }
  ready_.assign(ready_fd);
  // The thread writes to a descriptor of its own, so that closing ours never
  // leaves it writing to a number that was reused meanwhile.
  const int thread_fd = ::fcntl(ready_fd, F_DUPFD_CLOEXEC, 0);
  if (thread_fd < 0) {
    fail("cannot create the lookup's descriptor");
    return;
  }
  try {
    // The thread holds its own reference to the shared state and never captures `this`, so the
    // HostLookup may be destroyed first.
    std::thread([shared = shared_, thread_fd, host = std::move(host), port = std::move(port),
                 resolve = std::move(resolve)] {
      // A Resolve must report failure through its Outcome: an exception leaving this thread would
      // end the process.
      Outcome outcome = resolve(host, port);
      {
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
      }
      // Both descriptors refer to the same eventfd counter, so this write makes ready_ readable.
      signal_and_close(thread_fd);
    }).detach();
  } catch (const std::system_error& error) {
    ::close(thread_fd);
    fail(std::string("cannot start the lookup thread: ") + error.what());
  }
}

HostLookup::~HostLookup() = default;

net::awaitable<std::optional<HostLookup::Outcome>> HostLookup::wait() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      // The outcome is moved out, so it is good for one wait() only.
      if (shared_->outcome) co_return std::move(shared_->outcome);
    }
    if (!ready_.is_open()) co_return std::nullopt;
    auto [ec] = co_await ready_.async_wait(net::posix::stream_descriptor::wait_read,
                                           net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;  // cancelled (or a descriptor failure: as good as cancelled)
    // The outcome was set before the event was written: the loop finds it.
    std::uint64_t count = 0;
    (void)::read(ready_.native_handle(), &count, sizeof count);
  }
}

void HostLookup::cancel() {
  // Closing aborts a pending async_wait, which makes wait() return nullopt.
  boost::system::error_code ignored;
  ready_.close(ignored);
}

}  // namespace alert_monitor_core::ws_consumer
