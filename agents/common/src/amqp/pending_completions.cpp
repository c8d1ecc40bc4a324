#include "pending_completions.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace zorvane_common::amqp::detail {

boost::asio::execution_context::id CompletionRegistryService::id;

std::shared_ptr<CompletionRegistry> CompletionRegistry::of(
    const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<CompletionRegistryService>(context).registry();
}

std::uint64_t CompletionRegistry::hold(std::unique_ptr<Held> held) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = next_key_++;
  // After shutdown the entry is never fired nor destroyed: the context no
  // longer runs anything, and destroying the caller here would destroy the
  // coroutine that is suspending right now.
  if (shut_down_) {
    held.release();
    return key;
  }
  held_.emplace(key, std::move(held));
  return key;
}

bool CompletionRegistry::take_and_fire(std::uint64_t key, const std::function<void(Held&)>& fire) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(key);
  if (it == held_.end()) return false;
  std::unique_ptr<Held> held = std::move(it->second);
  held_.erase(it);
  fire(*held);
  // What is left of the entry (its work guard, its executor) refers to the
  // context: destroyed before the lock goes, while shutdown() cannot
  // complete and the context's destruction waits for it.
  held.reset();
  return true;
}

void CompletionRegistry::shutdown() {
  std::map<std::uint64_t, std::unique_ptr<Held>> doomed;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    doomed.swap(held_);
  }
  // Destroyed without the lock: a coroutine's destruction may release the
  // last handle of a connection, whose I/O thread may be completing another
  // operation right now.
  doomed.clear();
}

}  // namespace zorvane_common::amqp::detail
