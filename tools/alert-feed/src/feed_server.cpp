/*
 * Binds one TCP listener, hands accepted connections to FeedSession and stays in io.run() until no
 * asynchronous work is left. The accept loop files each session under a running id, and the
 * session's end callback takes it out again. A signal closes the listener, asks the sessions to
 * stop and arms a grace timer; run() then returns once the map is empty, the timer fires or a
 * second signal comes. Handlers share the map and the shutdown flag without a lock because one
 * thread runs them.
 */
#include "feed_server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>

#include "feed_session.h"

namespace alert_feed {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds SHUTDOWN_GRACE{5};

// The listener, the live sessions and the shutdown sequence. Lives in the
// frame of run_feed_server and so outlives every handler; everything runs on
// the one thread of `io`.
class Server {
 public:
  Server(asio::io_context& io, const ServeOptions& options, tcp::acceptor acceptor)
      : io_(io),
        options_(options),
        acceptor_(std::move(acceptor)),
        signals_(io, SIGINT, SIGTERM),
        grace_timer_(io) {}

  void start() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    wait_for_signal();
  }

 private:
  asio::awaitable<void> accept_loop() {
    std::uint64_t next_id = 1;
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (error) {
        // Closing the acceptor in begin_shutdown() completes the pending accept with
        // operation_aborted, which ends this coroutine.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        spdlog::warn("accept failed: {}", error.message());
        continue;
      }
      // The client may already be gone; this overload then yields an empty endpoint, where the
      // throwing one would end the accept loop.
      boost::system::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      const auto id = next_id++;
      spdlog::info("client {}: TCP connection from {}:{}", id, peer.address().to_string(),
                   peer.port());
      sessions_[id] = FeedSession::start(std::move(socket), options_, id,
                                         [this](std::uint64_t ended) { on_session_end(ended); });
    }
  }

  void wait_for_signal() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal) {
      if (error) return;
      if (shutting_down_) {
        spdlog::warn("second signal: stopping at once");
        io_.stop();
        return;
      }
      spdlog::info("signal {} received, closing {} client connection(s)", signal, sessions_.size());
      // Armed before begin_shutdown(): with no clients that call cancels the signal wait, and a
      // wait armed afterwards would keep io.run() from returning.
      wait_for_signal();  // a second signal cuts the wait short
      begin_shutdown();   // may cancel that wait again when nothing is left
    });
  }

  void begin_shutdown() {
    shutting_down_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // stop() may end a session at once, which erases it from the map.
    auto sessions = sessions_;
    for (auto& [id, session] : sessions) session->stop();
    grace_timer_.expires_after(SHUTDOWN_GRACE);
    grace_timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      spdlog::warn("clients did not close within {} s, stopping anyway", SHUTDOWN_GRACE.count());
      io_.stop();
    });
    // Must follow async_wait above: with no clients this cancels the grace timer at once, and a
    // timer started later would hold the process for 5 s.
    finish_if_idle();
  }

  void on_session_end(std::uint64_t id) {
    sessions_.erase(id);
    // Without the flag test, the last client leaving in normal service would cancel the signal
    // wait, and SIGINT would go unanswered.
    if (shutting_down_) finish_if_idle();
  }

  void finish_if_idle() {
    if (!sessions_.empty()) return;
    grace_timer_.cancel();
    signals_.cancel();
  }

  asio::io_context& io_;
  const ServeOptions& options_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer grace_timer_;
  std::map<std::uint64_t, std::shared_ptr<FeedSession>> sessions_;
  bool shutting_down_ = false;
};

}  // namespace

int run_feed_server(const ServeOptions& options) {
  asio::io_context io(1);

  boost::system::error_code error;
  const auto address = asio::ip::make_address(options.host, error);
  if (error) {
    fmt::print(stderr, "alert-feed: --host must be an IP address, not '{}'\n", options.host);
    return 1;
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, options.port);
  // Each step runs only if the one before succeeded, so `error` still holds the first failure when
  // it is reported.
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    fmt::print(stderr, "alert-feed: cannot listen on {}:{}: {}\n", options.host, options.port,
               error.message());
    return 1;
  }
  const auto bound = acceptor.local_endpoint();
  const std::string shown_host = bound.address().is_v6()
                                     ? fmt::format("[{}]", bound.address().to_string())
                                     : bound.address().to_string();
  fmt::print("listening on {}:{}\n", shown_host, bound.port());
  // Standard output is block-buffered when it is a pipe; without the flush a waiting parent
  // process would not see the line yet.
  std::fflush(stdout);
  spdlog::info("serving {} alerts/s per client{}", options.alerts_per_second,
               options.api_key ? ", api_key required" : "");

  Server server(io, options, std::move(acceptor));
  server.start();
  io.run();
  spdlog::info("stopped");
  return 0;
}

}  // namespace alert_feed
