// Placeholder until the broker bridge lands: every attempt to create the
// broker consumer fails the way an unreachable broker does.
#include "alert_monitor_core/consumer.h"

namespace alert_monitor_core::consumer {

boost::asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(std::string, std::string,
                                                                    std::string, std::uint16_t,
                                                                    ConsumerTimings) {
  co_return Error("RabbitMQ error: Failed to connect: broker support is not built yet")
      .context("Failed to create RabbitMQ pool");
}

std::string AlertConsumer::queue_name() const { return "alert-monitor-" + consumer_name_; }

boost::asio::awaitable<Result<void>> AlertConsumer::run(events::AlertSender,
                                                        events::ShutdownReceiver) {
  co_return Error("broker support is not built yet");
}

void AlertConsumer::start_binding_maintenance(std::string) {}

}  // namespace alert_monitor_core::consumer
