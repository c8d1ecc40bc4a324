// PendingCompletions: handlers that wait outside Asio's own queues (in an I/O
// thread's operation queue, in a delivery stream) and must still follow the
// life of their execution context.
//
// When the context shuts down, Asio destroys the handlers in its queues; this
// registry does the same for the handlers it holds, on the thread that shuts
// the context down. A completion that comes later finds its handler gone and
// does nothing, so no thread ever posts into a destroyed context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zorvane_common::amqp::detail {

// One held handler; destroying it destroys the waiting coroutine.
class Held {
 public:
  virtual ~Held() = default;
};

class CompletionRegistry {
 public:
  // The registry of `executor`'s execution context.
  static std::shared_ptr<CompletionRegistry> of(const boost::asio::any_io_executor& executor);

  // Keeps `held` until take_and_fire() or shutdown. Returns its key.
  std::uint64_t hold(std::unique_ptr<Held> held);

  // Calls `fire(held)` with the registry locked (so the context is alive
  // while it posts) and destroys the entry before unlocking (what `fire`
  // left of it, such as a work guard, may still touch the context). `fire`
  // must move the handler out: the entry is destroyed on the calling thread.
  // Returns false, without calling, when the context has shut down and
  // destroyed the handler.
  bool take_and_fire(std::uint64_t key, const std::function<void(Held&)>& fire);

  // Destroys every held handler; later take_and_fire calls do nothing.
  void shutdown();

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::uint64_t next_key_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Held>> held_;
};

// The execution context service that owns a context's registry.
class CompletionRegistryService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit CompletionRegistryService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        registry_(std::make_shared<CompletionRegistry>()) {}

  const std::shared_ptr<CompletionRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }
  std::shared_ptr<CompletionRegistry> registry_;
};

}  // namespace zorvane_common::amqp::detail
