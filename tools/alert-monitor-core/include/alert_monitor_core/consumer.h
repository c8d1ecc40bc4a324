// AlertConsumer: the broker alert source.
//
// Owns the broker pool, finds or creates this monitor's queue on the alerts
// exchange, consumes it (exclusively) together with its dead-letter queue,
// turns every delivery into an alert event and acknowledges or rejects it,
// and reconnects by itself: the first attempt after a lost connection at
// once, later ones every 5 seconds. Alerts that expired in the queue while
// nobody took them (the program stopped, or reconnecting) come back from the
// dead-letter queue as late alerts; one that the broker hands over again is
// not shown twice. When a fault may have taken the queue away (broker
// restart, queue deleted), the queue is set up again, under the same name,
// before consuming again; when another monitor took it meanwhile, under the
// next free name. While it runs, a detached task re-asserts the queue's
// binding every 5 minutes.
//
// With a history stream (read_history_from) the alerts come from that
// stream instead, a durable log bound to the alerts exchange: no own queue,
// no dead-letter queue. The source shows the stream's alerts of the last
// `since` first (late, while it says it is catching up), and after every
// reconnection resumes after the last record it took.
//
// Thread safety: one task runs `run`; the pool inside is shared with the
// binding maintenance task and guards itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/error.h"
#include "alert_monitor_core/message_tap.h"
#include "alert_monitor_core/shutdown_flag.h"

namespace zorvane_common::rabbitmq {
class RabbitMQPool;
}

namespace alert_monitor_core::consumer {

// Delays that tests shorten; the defaults are the production values.
struct ConsumerTimings {
  // The wait after a lost or failed consumer before consuming again.
  std::chrono::milliseconds reconnect_delay{5000};
  // The period of the binding check (its first check runs at once).
  std::chrono::milliseconds binding_period{300'000};
  // Shortest time between two "Failed to parse evaluated alert" lines; the
  // ones in between are counted in the next. Zero writes every line.
  std::chrono::milliseconds log_interval{1000};
  // How long a broker call (declare, bind, consume, cancel, close) waits for
  // its answer before the connection counts as lost.
  std::chrono::milliseconds call_timeout{10000};
  // The wait before the first attempt after a lost connection (at most
  // reconnect_delay).
  std::chrono::milliseconds first_retry_delay{250};
  // How long the own queue must have been quiet before a batch of its
  // dead-letter queue is handled. The dead letters are alerts that expired
  // while nobody read the queue: the live alerts come first. Read beside a
  // busy queue, the dead letters would take a share of every round trip
  // from it; in a flood, where a slow moment lets alerts expire, that share
  // makes more of them expire, and the monitor falls behind for good.
  // Waiting costs them nothing: those delivered stay unacknowledged, the
  // broker keeps the rest (for the dead-letter queue's TTL). Below some
  // forty alerts a second the gaps between batches are longer than this.
  std::chrono::milliseconds dead_letter_quiet{25};
  // The longest a batch of the dead-letter queue waits for that lull: a
  // feed that never pauses still gets its late rows back, a batch (the
  // prefetch window) at a time, far too few to slow the queue, and no
  // delivery stays unacknowledged long enough for the broker's consumer
  // timeout.
  std::chrono::milliseconds dead_letter_max_hold{1000};
};

// The history stream the alerts are read from (see above).
struct HistoryStream {
  std::string name;
  std::string max_age = "1D";  // x-max-age of the stream's declaration
  // How far back the first connection reads; 0: from the next record on.
  std::chrono::seconds since{0};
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

  // Hands the body of every delivery received from now on to `tap` before it
  // is decoded (a body refused for its size is not seen). Call before run.
  void record_to(std::shared_ptr<MessageTap> tap) { tap_ = std::move(tap); }

  // Reads the alerts from `stream` instead of an own queue. Call before run.
  void read_history_from(HistoryStream stream) { history_ = std::move(stream); }

  // The consumer task: runs until the shutdown flag reads true (success) or
  // the first queue set-up fails ("Failed to setup fanout consumer queue", or
  // "Failed to set up the history stream"; logged, and no event is sent). Sends Connected,
  // Evaluated, Error and Disconnected events; a send that finds the receiver gone is ignored.
  // Returns soon after the flag turns true, whatever the broker is doing: a pending broker call is
  // abandoned (its late result is dropped). Connecting (the broker's host:port) comes before each
  // queue set-up and consume attempt; Disconnected carries a short reason and the time of the next
  // attempt. Must run on a strand or a single-threaded context.
  boost::asio::awaitable<Result<void>> run(events::AlertSender events,
                                           events::ShutdownReceiver shutdown);

  // Starts, on a strand of `executor`, the detached task that re-asserts the
  // binding of `queue` to the alerts exchange at once and then every binding
  // period. The task keeps the pool alive and ends only with its execution
  // context.
  void start_binding_maintenance(const boost::asio::any_io_executor& executor,
                                 std::string queue) const;

 private:
  std::string exchange_name_;
  std::string consumer_name_;
  std::shared_ptr<zorvane_common::rabbitmq::RabbitMQPool> pool_;
  std::uint16_t prefetch_count_ = 0;
  ConsumerTimings timings_;
  std::string target_;  // "host:port" of the broker, for the screen
  std::shared_ptr<MessageTap> tap_;
  std::optional<HistoryStream> history_;
};

}  // namespace alert_monitor_core::consumer
