// HostLookup: a host-name lookup that nothing has to wait for.
//
// Asio's resolver runs getaddrinfo on a private thread that its io_context
// joins when destroyed, so a lookup stuck in the system resolver holds up the
// program's exit. A HostLookup runs the lookup on a detached thread of its
// own instead. That thread shares only a small state with the lookup object
// (the outcome and an eventfd of its own) and touches no executor: it may
// finish after the lookup, the waiting task and the io_context are gone, and
// then just ends. The process never waits for it.
//
// Private to the WebSocket consumer.
//
// Thread safety: one task uses a HostLookup; the thread is internal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace alert_monitor_core::ws_consumer {

class HostLookup {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  // The addresses found, or the resolver's error text.
  using Outcome = boost::system::result<Endpoints, std::string>;
  // Looks up a host and a numeric port; may block for as long as it likes.
  using Resolve = std::function<Outcome(const std::string& host, const std::string& port)>;

  // getaddrinfo for TCP, addresses of the configured families only.
  static Outcome system_resolve(const std::string& host, const std::string& port);

  // Starts looking up `host`:`port` with `resolve` on a detached thread.
  // Failing to start it is an outcome like any other.
  HostLookup(boost::asio::any_io_executor executor, std::string host, std::string port,
             Resolve resolve = &HostLookup::system_resolve);
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  // Does not wait for the thread.
  ~HostLookup();

  // Completes once the outcome is there (at once when it already is), or
  // when cancel() is called. Returns the outcome, or nullopt when cancelled.
  boost::asio::awaitable<std::optional<Outcome>> wait();

  // Ends a pending wait; the thread runs on and its outcome is dropped.
  void cancel();

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  boost::asio::posix::stream_descriptor ready_;  // readable once the outcome is set
};

}  // namespace alert_monitor_core::ws_consumer
