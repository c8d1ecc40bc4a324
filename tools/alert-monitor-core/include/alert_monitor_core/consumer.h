// AlertConsumer: the broker alert source.
//
// Owns the broker pool, finds or creates this monitor's queue on the alerts
// exchange, consumes it, turns every delivery into an alert event and
// acknowledges or rejects it, and reconnects by itself every 5 seconds.
//
// Thread safety: one task runs `run`; the pool inside is shared with the
// binding maintenance task and guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/error.h"
#include "alert_monitor_core/shutdown_flag.h"

namespace zorvane_common::rabbitmq {
class RabbitMQPool;
}

namespace alert_monitor_core::consumer {

// Delays that tests shorten; the defaults are the production values.
struct ConsumerTimings {
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds binding_period{300'000};
};

class AlertConsumer {
 public:
  // Connects to the broker and builds the channel pool (one slot). Fails with
  // "Failed to create RabbitMQ pool" around the pool's error.
  static boost::asio::awaitable<Result<AlertConsumer>> create(std::string rabbitmq_url,
                                                              std::string exchange_name,
                                                              std::string consumer_name,
                                                              std::uint16_t prefetch_count,
                                                              ConsumerTimings timings = {});

  // "alert-monitor-{consumer name}": the base name of the queue. The queue
  // actually consumed may carry a numeric suffix.
  std::string queue_name() const;

  // The consumer task: runs until the shutdown flag reads true (success) or
  // the queue set-up fails ("Failed to setup fanout consumer queue").
  boost::asio::awaitable<Result<void>> run(events::AlertSender events,
                                           events::ShutdownReceiver shutdown);

  // Starts the detached task that re-asserts the binding of `queue` every
  // binding period.
  void start_binding_maintenance(std::string queue);

 private:
  std::string exchange_name_;
  std::string consumer_name_;
  std::shared_ptr<zorvane_common::rabbitmq::RabbitMQPool> pool_;
  std::uint16_t prefetch_count_ = 0;
  ConsumerTimings timings_;
};

}  // namespace alert_monitor_core::consumer
