// How the broker source reads its consumers: what one run's tasks share,
// the batch loop of one consumer, the catch-up watch of a history stream,
// and the race of the streams read together (the own queue and its
// dead-letter queue), in which the first to end ends the others.
//
// Thread safety: everything here runs on the run's executor (a strand, or a
// context that one thread runs).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_core/message_tap.h"
#include "alert_monitor_core/recovery.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "delivery_handling.h"
#include "stream_position.h"
#include "zorvane_common/amqp/consumer.h"

namespace alert_monitor_core::consumer {

// The broker's reply code, when the failure carried one (0 means none).
inline std::optional<int> reply_code(std::uint16_t code) {
  if (code == 0) return std::nullopt;
  return code;
}

using Clock = recovery::Clock;

// What one run's tasks share, all on the run's executor (a strand, or a
// context that one thread runs).
struct RunState {
  RunState(const boost::asio::any_io_executor& executor, events::ShutdownReceiver receiver,
           std::chrono::milliseconds log_interval)
      : flag(std::make_shared<FlagWatch>(executor, std::move(receiver))),
        parse_failures(log_interval),
        dead_letter_drops(log_interval) {}

  // The shutdown flag's watch. Its `wakeup` is the run's one wait: notified
  // by the watcher and by finished calls.
  std::shared_ptr<FlagWatch> flag;
  // The flag has read true (set with the watch's, see run).
  bool stop = false;
  // Set while delivery streams are read: each ends its stream's wait.
  std::vector<boost::asio::cancellation_signal*> stream_cancels;
  // One of the streams read together has ended: the others, which a lost
  // connection ends at the same moment, are not reported again.
  bool stream_over = false;
  // A queue full of undecodable messages would otherwise write a log line
  // per message into /tmp.
  LogThrottle parse_failures;
  // Dead-lettered messages that did not decode, dropped: throttled apart
  // from the parse failures, which were logged as they were rejected.
  LogThrottle dead_letter_drops;
  // Sees every delivery's body, when the run is recorded.
  std::shared_ptr<MessageTap> tap;
  // Why the last stream ended, for the screen.
  std::string stream_end_reason;
  // What was shown lately, so that a delivery handed over again is not.
  RecentBodies recent;
  // The history stream's reader (stream mode only).
  StreamPosition position;
  // When its last record arrived: a catch-up ends when the stream is quiet.
  Clock::time_point last_record{};
  // When the own queue's last batch arrived, how long it must have been
  // quiet before a batch of its dead-letter queue is handled, and the
  // longest that batch waits (ConsumerTimings::dead_letter_quiet and
  // dead_letter_max_hold, StreamReader::hold_off).
  Clock::time_point last_live_batch{};
  Clock::duration dead_letter_quiet{};
  Clock::duration dead_letter_max_hold{};
};

// One consumer that the source reads, and what it does with each batch.
struct StreamReader {
  zorvane_common::amqp::Consumer* consumer = nullptr;
  std::function<void(zorvane_common::amqp::Consumer&,
                     const std::vector<zorvane_common::amqp::Delivery>&)>
      handle;
  // How long a batch that came at the given time still waits before it is
  // handled (unacknowledged meanwhile); nothing (or zero) to handle it at
  // once. Asked again after each wait.
  std::function<Clock::duration(Clock::time_point)> hold_off;
};

// Reads one consumer in batches until it ends or fails, the flag reads true
// or the task's cancellation ends it (another stream of the run ended
// first); answers with the event that ended it. Only the first stream of a
// race to end reports its end (log line, Error event, reason).
boost::asio::awaitable<recovery::Event> consume_batches(StreamReader reader,
                                                        const events::AlertSender& events,
                                                        RunState& state);

// While a history stream is caught up on: says so once it has gone quiet
// (the present is reached when nothing more comes). Ends when cancelled.
boost::asio::awaitable<recovery::Event> watch_catch_up(const events::AlertSender& events,
                                                       RunState& state);

// Runs every task of `tasks` at once until the first ends, cancels the
// others and waits for them; answers with the first one's event. A stop
// (RunState::stream_cancels) cancels them all.
boost::asio::awaitable<recovery::Event> first_to_end(
    std::vector<std::function<boost::asio::awaitable<recovery::Event>()>> tasks,
    const std::shared_ptr<RunState>& state);

}  // namespace alert_monitor_core::consumer
