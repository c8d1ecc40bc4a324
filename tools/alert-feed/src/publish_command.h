// `alert-feed publish`: evaluated alerts to a fanout exchange on a broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace alert_feed {

struct PublishOptions {
  std::string rabbitmq_url;  // AMQP URI; its password is never printed
  std::string exchange = "zorvane.alerts.evaluated";
  double messages_per_second = 10.0;   // 0: as fast as the broker confirms
  bool rate_given = false;             // --rate was given: a recording is not replayed at its pace
  std::optional<std::uint64_t> count;  // generated: default unlimited; file: at most this many
  // JSONL: one message body per non-empty line, or a recording of
  // alert-monitor --record (recognised by its first line), whose broker
  // messages are replayed.
  std::optional<std::string> file;
  std::uint64_t seed = 1;
};

// Connects, declares the exchange as a durable fanout exchange, publishes
// (generated EvaluatedAlert JSON, the lines of options.file as they are, or
// the recorded broker messages of a recording) at the requested rate (a
// recording without --rate: at its recorded pace; its WebSocket messages,
// which are no broker bodies, are skipped and counted) until the count is
// reached, the file ends, or SIGINT
// or SIGTERM arrives, then waits (bounded) for the broker's confirms. Shows a
// progress line on standard error when it is a terminal and prints a summary
// line on standard output. Returns the exit status: 0 when every message was
// confirmed, 1 otherwise (connection, declaration or file errors included).
int run_publish(const PublishOptions& options);

}  // namespace alert_feed
