// One connection to the alert server: open it, consume it, close it.
//
// Private to the WebSocket consumer; keeps Beast out of its public header.
//
// open_connection opens a connection and hands it over, unread, as an
// OpenConnection: the recovery machine's Connect step. Its consume() is the
// Consume step: inside it the connection is served by two coroutines on the
// run's executor, which hand items over through a slot that holds one item:
//
//   frame reader (read_frames)                consumer loop (consume)
//   owns: the one outstanding read,           owns: every write and the close,
//   dispatch of text messages                 the decision to end the connection
//        |                                              ^   |
//        |-- puts a Received in `slot`, notifies -------'   |
//        |   `flag->wakeup`                                 |
//        |<- empties `slot` (or sets `reader_stop`), -------'
//        |   notifies `reader_wakeup`
//        '-- on exit: `reader_done` = true, notifies `flag->wakeup`
//
// - The reader dispatches each text message itself (decode, log, send its
//   event); only what needs the consumer goes into the slot: a pong to send
//   (the reader then waits until the slot is empty before it reads on) or the
//   end of the connection (closed, ended, failed; the reader then returns).
// - The consumer is the only writer (pongs, the close), so at most one read
//   and one write are outstanding, as Beast allows.
// - `finish` ends a connection: it sets `reader_stop`, wakes the reader,
//   closes the socket (which ends its read) and waits for `reader_done`;
//   only then may the Connection be left behind. Both coroutines hold the
//   Connection through a shared_ptr; whichever ends last releases it.
// - The shutdown flag is checked by the consumer at the head of its loop and
//   by the reader after each read, so a message read after the flag turned
//   true is never dispatched.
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
#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/message_tap.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "alert_monitor_core/wake_signal.h"
#include "alert_monitor_core/ws_consumer.h"
#include "alert_monitor_core/ws_url.h"
#include "ws_dispatch.h"

namespace alert_monitor_core::ws_consumer {

// What the tasks of one consumer run share, all on the run's executor (a
// strand, or a context that one thread runs).
struct ConsumerSignals {
  ConsumerSignals(const boost::asio::any_io_executor& executor, events::ShutdownReceiver receiver,
                  std::chrono::milliseconds log_interval)
      : flag(std::make_shared<FlagWatch>(executor, std::move(receiver))),
        log_limits(log_interval) {}

  // The shutdown flag's watch. Its `wakeup` is the consumer task's one wait:
  // notified on each change of the flag and by the connection's frame
  // reader. While a connection is being opened its `on_stop` aborts it, so
  // that a slow connect or handshake cannot delay the stop.
  std::shared_ptr<FlagWatch> flag;
  // The per-message log lines of every connection of the run.
  MessageLogLimits log_limits;
  // Sees every text message as received, when the run is recorded.
  std::shared_ptr<MessageTap> tap;
};

// Why a connection attempt or an established connection ended.
struct ConnectionFailure {
  Error error;         // for the log line "WebSocket error: {}"
  std::string reason;  // for the screen: a few words ("connection refused", "401 Unauthorized")
};

// An open connection to the alert server, between the step that opened it
// and the step that reads it. Released unread, it closes its socket.
class OpenConnection {
 public:
  virtual ~OpenConnection() = default;

  // Reads the connection until it ends, sending an event per message to
  // `events`, or until the flag (`shutdown`) reads true, when it closes the
  // connection cleanly within the close timeout. Nothing when it ended
  // because of shutdown, the failure otherwise. Call once.
  virtual boost::asio::awaitable<std::optional<ConnectionFailure>> consume(
      const events::AlertSender& events, const events::ShutdownReceiver& shutdown) = 0;
};

// How an attempt to open a connection ended: `connection` once it is open,
// `failure` when it failed, neither when the flag turned true first.
struct Opened {
  std::unique_ptr<OpenConnection> connection;
  std::optional<ConnectionFailure> failure;
};

// Resolves, connects, (for wss) verifies the server, and upgrades; each step
// fails after `timings.step_timeout`, and the flag turning true aborts the
// attempt at once. Logs the upgrade's status. `shutdown` is read for the
// flag's current value; waits go through `signals`.
boost::asio::awaitable<Opened> open_connection(const WsEndpoint& endpoint,
                                               const events::ShutdownReceiver& shutdown,
                                               const std::shared_ptr<ConsumerSignals>& signals,
                                               const WebSocketTimings& timings);

}  // namespace alert_monitor_core::ws_consumer
