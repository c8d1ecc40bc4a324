// AlertConsumer: the periodic binding check.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alert_monitor_core/consumer.h"
#include "zorvane_common/rabbitmq.h"

namespace alert_monitor_core::consumer {

namespace asio = boost::asio;

namespace {

// Binds `queue` to `exchange` again at once and then every `period`, measured
// from the start. Ticks that fall due while a check runs long are skipped,
// not made up one after another. Ends only with its execution context.
asio::awaitable<void> maintain_binding(std::shared_ptr<zorvane_common::rabbitmq::RabbitMQPool> pool,
                                       std::string queue, std::string exchange,
                                       std::chrono::milliseconds period) {
  period = std::max(period, std::chrono::milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto tick = asio::steady_timer::clock_type::now();
  for (;;) {
    timer.expires_at(tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto checked = co_await pool->ensure_fanout_binding(queue, exchange);
    if (!checked) {
      spdlog::warn("Failed to verify binding {} -> {}: {}", queue, exchange,
                   checked.error().message());
    }
    tick += period;
    const auto now = asio::steady_timer::clock_type::now();
    if (tick < now) tick += ((now - tick) / period + 1) * period;
  }
}

}  // namespace

void AlertConsumer::start_binding_maintenance(const asio::any_io_executor& executor,
                                              std::string queue) const {
  asio::co_spawn(asio::make_strand(executor),
                 maintain_binding(pool_, std::move(queue), exchange_name_, timings_.binding_period),
                 asio::detached);
  spdlog::info("Started periodic binding maintenance task (every 5 minutes)");
}

}  // namespace alert_monitor_core::consumer
