// Operation: one piece of work handed to a connection's I/O thread, and the
// way its result travels back to the coroutine that waits for it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

namespace zorvane_common::amqp::detail {

class Session;

// Runs once on the I/O thread. An operation whose result someone awaits is
// always run (a dead connection makes it fail), never dropped: dropping it
// would destroy the waiting coroutine on the I/O thread.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual void run(Session& session) = 0;
};

// Calls `fn(session)` and posts its result to the waiting coroutine's
// executor.
template <class R, class Fn>
class AwaitedOperation final : public Operation {
 public:
  AwaitedOperation(Fn fn, boost::asio::any_io_executor executor,
                   boost::asio::any_completion_handler<void(R)> handler)
      : fn_(std::move(fn)),
        executor_(executor),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(executor)) {}

  void run(Session& session) override {
    R result = fn_(session);
    boost::asio::post(executor_, boost::asio::append(std::move(handler_), std::move(result)));
    work_.reset();
  }

 private:
  Fn fn_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void(R)> handler_;
  boost::asio::executor_work_guard<boost::asio::any_io_executor> work_;
};

// Calls `fn(session)`; nobody waits for it (closing a released channel).
template <class Fn>
class DetachedOperation final : public Operation {
 public:
  explicit DetachedOperation(Fn fn) : fn_(std::move(fn)) {}
  void run(Session& session) override { fn_(session); }

 private:
  Fn fn_;
};

}  // namespace zorvane_common::amqp::detail
