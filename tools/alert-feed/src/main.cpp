// alert-feed: synthetic trading alerts for alert-monitor, served over
// WebSocket (`serve`) or published to a RabbitMQ fanout exchange (`publish`).
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "feed_server.h"
#include "publish_command.h"
#include "replay_frames.h"
#include "serve_options.h"

namespace {

constexpr int EXIT_USAGE = 2;

std::chrono::milliseconds milliseconds_of(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// Log lines go to standard error; standard output carries only what scripts
// read (the bound address of `serve`, the summary of `publish`).
void set_up_logging() {
  auto logger = spdlog::stderr_color_mt("alert-feed");
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Synthetic trading alerts for alert-monitor: a WebSocket alert server, or a\n"
      "publisher of evaluated alerts to a RabbitMQ fanout exchange."};
  app.set_version_flag("-V,--version", "alert-feed " ALERT_FEED_VERSION);
  app.require_subcommand(1);

  alert_feed::ServeOptions serve;
  double ping_seconds = 15.0;
  double status_seconds = 30.0;
  std::string api_key;
  auto* serve_command = app.add_subcommand(
      "serve",
      "Serve alerts over WebSocket to every client that connects (any path, e.g. "
      "ws://127.0.0.1:8080/api/ws/alerts)");
  serve_command->add_option("--host", serve.host, "IP address to listen on")->capture_default_str();
  serve_command
      ->add_option("--port", serve.port, "TCP port; 0 picks a free one (printed on stdout)")
      ->capture_default_str();
  auto* serve_rate =
      serve_command
          ->add_option("--rate", serve.alerts_per_second,
                       "Alerts per second to each client (with --file: messages per second in "
                       "place of the recorded pace)")
          ->check(CLI::Range(0.001, 100000.0))
          ->capture_default_str();
  std::optional<std::string> serve_file;
  serve_command
      ->add_option("--file", serve_file,
                   "Replay a recording of alert-monitor --record to each client, at its recorded "
                   "pace, in place of generated alerts")
      ->check(CLI::ExistingFile);
  serve_command
      ->add_option("--api-key", api_key,
                   "Refuse (HTTP 401) connections whose api_key query parameter differs")
      ->envname("ALERT_FEED_API_KEY");
  serve_command->add_option("--seed", serve.seed, "Seed of the alert sequence")
      ->capture_default_str();
  serve_command
      ->add_option("--ping-interval", ping_seconds,
                   "Seconds between {\"type\":\"Ping\"} messages; 0: none")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  serve_command
      ->add_option("--status-interval", status_seconds, "Seconds between Status messages; 0: none")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  serve_command
      ->add_option("--news-every", serve.news_every,
                   "Send a NewsContext after every Nth alert; 0: none")
      ->capture_default_str();

  alert_feed::PublishOptions publish;
  std::uint64_t count = 0;
  auto* publish_command = app.add_subcommand(
      "publish",
      "Publish evaluated alerts (generated, or the lines of a JSONL file) to a fanout "
      "exchange");
  publish_command
      ->add_option("--rabbitmq-url", publish.rabbitmq_url,
                   "Broker URL, amqp://user:password@host:5672/vhost (or amqps://)")
      ->envname("RABBITMQ_URL")
      ->required();
  publish_command->add_option("--exchange", publish.exchange, "Fanout exchange to publish to")
      ->capture_default_str();
  auto* publish_rate =
      publish_command
          ->add_option("--rate", publish.messages_per_second,
                       "Messages per second; 0: unlimited (a recording without --rate keeps its "
                       "recorded pace)")
          ->check(CLI::Range(0.0, 1000000.0))
          ->capture_default_str();
  auto* count_option = publish_command->add_option(
      "--count", count, "Messages to publish (default: until interrupted, or the whole file)");
  publish_command
      ->add_option("--file", publish.file,
                   "JSONL file: one message body per line, or a recording of alert-monitor "
                   "--record, whose broker messages are replayed")
      ->check(CLI::ExistingFile);
  publish_command->add_option("--seed", publish.seed, "Seed of the alert sequence")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : EXIT_USAGE;
  }

  set_up_logging();
  if (*serve_command) {
    serve.ping_interval = milliseconds_of(ping_seconds);
    serve.status_interval = milliseconds_of(status_seconds);
    if (!api_key.empty()) serve.api_key = api_key;
    if (serve_file) {
      std::string error;
      const std::optional<double> rate =
          serve_rate->count() > 0 ? std::optional<double>(serve.alerts_per_second) : std::nullopt;
      auto loaded = alert_feed::load_replay_frames(*serve_file, rate, error);
      if (!loaded) {
        std::fprintf(stderr, "alert-feed: %s\n", error.c_str());
        return 1;
      }
      if (loaded->skipped_lines > 0) {
        spdlog::warn("skipped {} bad line(s) of the recording", loaded->skipped_lines);
      }
      spdlog::info("replaying {} message(s) of {} to each client", loaded->frames.size(),
                   *serve_file);
      serve.replay =
          std::make_shared<const std::vector<alert_feed::ReplayFrame>>(std::move(loaded->frames));
    }
    return alert_feed::run_feed_server(serve);
  }
  if (count_option->count() > 0) publish.count = count;
  publish.rate_given = publish_rate->count() > 0;
  return alert_feed::run_publish(publish);
}
