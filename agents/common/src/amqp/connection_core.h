// ConnectionCore: the inside of a Connection: its I/O thread and the queue of
// operations for that thread. The thread owns the Session (session.h)
// through which operations use the client library; the handles (Connection,
// ChannelHandle) hold the core, and the last one released stops it.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "operation.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp::detail {

class Session;

// What the TLS handshake of an amqps connection sends as SNI and checks the
// certificate against, when not the URI's host. Written and read on the I/O
// thread only.
struct TlsNameChoice {
  std::optional<std::string> server_name;
  bool send_server_name = true;
};

class ConnectionCore {
 public:
  // Starts a connection's I/O thread. The pointer returned is the handle
  // that Connection and Channel hold: releasing its last copy stops the
  // connection (see Connection for how long that takes). Fails when the
  // wake-up descriptor or the thread cannot be created.
  static Result<std::shared_ptr<ConnectionCore>> start(ConnectionOptions options);

  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  // Runs where the last reference goes: the releasing thread, or the I/O
  // thread itself when it outlived a stop that could not wait for it.
  ~ConnectionCore();

  ConnectionState state() const noexcept { return state_.load(); }
  int heartbeat_seconds() const noexcept { return heartbeat_.load(); }
  const ConnectionOptions& options() const noexcept { return options_; }

  // Runs `fn(Session&) -> R` on the I/O thread and resumes the caller with
  // its result. Callers pass a named closure: GCC 12 destroys a closure
  // temporary inside a co_await expression twice.
  template <class R, class Fn>
  boost::asio::awaitable<R> run(Fn fn) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto submit = [this, fn = std::move(fn), executor](auto handler) mutable {
      enqueue(std::make_unique<AwaitedOperation<R, Fn>>(
          std::move(fn), executor,
          boost::asio::any_completion_handler<void(R)>(std::move(handler))));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(submit), boost::asio::use_awaitable);
  }

  // Like run(), but the caller may stop waiting through its cancellation
  // slot: it then resumes at once with `abandoned`.
  template <class R, class Fn>
  boost::asio::awaitable<R> run_abandonable(Fn fn, R abandoned) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto submit = [this, fn = std::move(fn), executor,
                   abandoned = std::move(abandoned)](auto handler) mutable {
      enqueue(std::make_unique<AbandonableOperation<R, Fn>>(
          std::move(fn), executor, boost::asio::any_completion_handler<void(R)>(std::move(handler)),
          std::move(abandoned)));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(submit), boost::asio::use_awaitable);
  }

  // Runs `fn(Session&)` on the I/O thread; nobody waits for it.
  template <class Fn>
  void run_detached(Fn fn) {
    enqueue(std::make_unique<DetachedOperation<Fn>>(std::move(fn)));
  }

  // Like run_detached, but does not wake a sleeping I/O thread: `fn` runs at
  // its next wake-up (a frame from the broker, other work, a heartbeat), in
  // order with everything queued. Only for work on a channel that awaits
  // acks (ChannelShared::awaits_acks): the thread then sleeps at most
  // DEFERRED_WORK_DELAY_MS.
  template <class Fn>
  void run_deferred(Fn fn) {
    enqueue(std::make_unique<DetachedOperation<Fn>>(std::move(fn)), /*wake=*/false);
  }

  // Wakes a sleeping I/O thread so that it reads the socket again: a full
  // delivery stream has room again (Session::may_read).
  void wake_reader() noexcept {
    if (sleeping_.exchange(false)) wake();
  }

 private:
  friend class Session;
  struct Stopper;
  struct BusyScope;
  ConnectionCore(ConnectionOptions options, int wake_fd);
  void enqueue(std::unique_ptr<Operation> operation, bool wake = true);
  void thread_main();
  void wake() noexcept;

  // Ends the connection when its last handle is released: cuts the socket if
  // the thread waits on the broker (an answer, or a send the broker does not
  // take), and otherwise lets it close politely for close_timeout before
  // cutting; then joins the thread, or leaves it to end by itself if it is
  // in a step that cannot be cut.
  void stop() noexcept;
  // The socket that stop() may cut (shutdown(2)). publish returns false, and
  // publishes nothing, once a stop was requested.
  bool publish_socket(int fd);
  void withdraw_socket() noexcept;
  void set_busy(bool busy);
  bool stop_requested() const;

  const ConnectionOptions options_;
  TlsNameChoice tls_name_;  // I/O thread only
  std::atomic<ConnectionState> state_{ConnectionState::Connecting};
  std::atomic<int> heartbeat_{0};
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<std::unique_ptr<Operation>> queue_;
  bool stopping_ = false;
  // True while the I/O thread sleeps, or is about to, in poll(); whoever
  // clears it writes the eventfd.
  std::atomic<bool> sleeping_{false};

  // What stop() needs to know about the thread, and the thread about a stop.
  mutable std::mutex control_mutex_;
  std::condition_variable thread_ended_signal_;
  bool stop_requested_ = false;
  bool busy_ = false;   // running an operation or reading or sending (may wait on the broker)
  int socket_fd_ = -1;  // a duplicate of the published socket's; -1 for none
  bool thread_ended_ = false;

  std::thread thread_;
};

}  // namespace zorvane_common::amqp::detail
