// Operation: one piece of work handed to a connection's I/O thread, and the
// way its result travels back to the coroutine that waits for it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "pending_completions.h"

namespace zorvane_common::amqp::detail {

class Session;

// Runs once on the I/O thread.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual void run(Session& session) = 0;
};

// Calls `fn(session)` and posts its result to the waiting coroutine's
// executor. The waiting coroutine's handler is held by the executor's
// completion registry, never by the I/O thread: if the context shuts down
// first, the handler is destroyed with it and the result is dropped.
// The handler of a coroutine that waits for an operation's result, held by
// its executor's completion registry so that it goes away with its context.
template <class R>
struct WaitingHandler final : Held {
  WaitingHandler(const boost::asio::any_io_executor& e,
                 boost::asio::any_completion_handler<void(R)> h)
      : executor(e), handler(std::move(h)), work(boost::asio::make_work_guard(e)) {}
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(R)> handler;
  // Keeps the waiting coroutine's context running meanwhile.
  boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
};

template <class R, class Fn>
class AwaitedOperation final : public Operation {
 public:
  AwaitedOperation(Fn fn, const boost::asio::any_io_executor& executor,
                   boost::asio::any_completion_handler<void(R)> handler)
      : fn_(std::move(fn)), registry_(CompletionRegistry::of(executor)) {
    key_ = registry_->hold(std::make_unique<Waiting>(executor, std::move(handler)));
  }

  void run(Session& session) override {
    R result = fn_(session);
    registry_->take_and_fire(key_, [&](Held& held) {
      auto& waiting = static_cast<Waiting&>(held);
      boost::asio::post(waiting.executor,
                        boost::asio::append(std::move(waiting.handler), std::move(result)));
    });
  }

 private:
  using Waiting = WaitingHandler<R>;

  Fn fn_;
  std::shared_ptr<CompletionRegistry> registry_;
  std::uint64_t key_ = 0;
};

// Like AwaitedOperation, but the waiting coroutine may stop waiting: when its
// cancellation slot is emitted, it resumes at once with `abandoned`, and the
// result of `fn` is dropped when it comes. The slot is touched only on the
// waiting coroutine's executor.
template <class R, class Fn>
class AbandonableOperation final : public Operation {
 public:
  AbandonableOperation(Fn fn, const boost::asio::any_io_executor& executor,
                       boost::asio::any_completion_handler<void(R)> handler, R abandoned)
      : fn_(std::move(fn)), registry_(CompletionRegistry::of(executor)) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    key_ = registry_->hold(std::make_unique<Waiting>(executor, std::move(handler)));
    if (slot.is_connected()) {
      slot.assign([registry = registry_, key = key_,
                   abandoned = std::move(abandoned)](boost::asio::cancellation_type type) mutable {
        if (type == boost::asio::cancellation_type::none) return;
        registry->take_and_fire(key, [&](Held& held) { resume(held, std::move(abandoned)); });
      });
    }
  }

  void run(Session& session) override {
    R result = fn_(session);
    registry_->take_and_fire(key_, [&](Held& held) { resume(held, std::move(result)); });
  }

 private:
  using Waiting = WaitingHandler<R>;

  static void resume(Held& held, R result) {
    auto& waiting = static_cast<Waiting&>(held);
    boost::asio::post(waiting.executor,
                      [handler = std::move(waiting.handler), result = std::move(result)]() mutable {
                        boost::asio::get_associated_cancellation_slot(handler).clear();
                        std::move(handler)(std::move(result));
                      });
  }

  Fn fn_;
  std::shared_ptr<CompletionRegistry> registry_;
  std::uint64_t key_ = 0;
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
