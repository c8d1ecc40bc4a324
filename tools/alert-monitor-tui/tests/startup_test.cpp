#include "alert_monitor_tui/startup.h"

#include <gtest/gtest.h>

#include "alert_monitor_core/error.h"
#include "alert_monitor_tui/error_report.h"

namespace {

using namespace alert_monitor_tui;
using alert_monitor_core::config::Config;
using alert_monitor_core::config::DisplayMode;

TEST(FinalWebSocketUrl, AppendsANonEmptyKeyAsAQueryParameter) {
  const struct {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  } cases[] = {
      {"ws://127.0.0.1:8080/api/ws/alerts", "k123",
       "ws://127.0.0.1:8080/api/ws/alerts?api_key=k123"},
      {"ws://h/ws?x=1", "k123", "ws://h/ws?x=1&api_key=k123"},
      {"ws://h/ws?x=1", "", "ws://h/ws?x=1"},
      {"ws://h/ws", std::nullopt, "ws://h/ws"},
      {"", "k", "?api_key=k"},
      // Ordinary key characters stay as they are.
      {"ws://h/ws", "AZaz09-._~!$'()*,:@/=", "ws://h/ws?api_key=AZaz09-._~!$'()*,:@/="},
      // Characters that would end the value, start a fragment, read as a
      // space or an escape are percent-encoded.
      {"ws://h/ws", "a&admin=1#x+y z%;?\n\x7f\xc3\xa9",
       "ws://h/ws?api_key=a%26admin=1%23x%2By%20z%25%3B%3F%0A%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(startup::final_websocket_url(c.url, c.key), c.expected);
  }
}

TEST(Banner, ConnectionLineFollowsTheSourceAndHidesSecrets) {
  const auto ws = [](std::optional<std::string> url, std::optional<std::string> key) {
    return startup::AlertSource{std::move(url), std::move(key)};
  };
  const struct {
    startup::AlertSource source;
    const char* rabbitmq_url;
    const char* connection;
  } cases[] = {
      {ws("ws://127.0.0.1:8080/api/ws/alerts", "k123"), "",
       "WebSocket (ws://127.0.0.1:8080/api/ws/alerts (with auth))"},
      {ws("ws://h/ws?x=1", ""), "", "WebSocket (ws://h/ws (with auth))"},
      {ws("ws://h/ws?x=1", std::nullopt), "", "WebSocket (ws://h/ws?x=1)"},
      {ws("", std::nullopt), "", "WebSocket ()"},
      // A key written into the URL itself, or a password, is still masked.
      {ws("ws://h/ws?api_key=inline-secret", std::nullopt), "",
       "WebSocket (ws://h/ws?api_key=***)"},
      {ws("wss://user:pw-secret@h/ws", "k"), "", "WebSocket (wss://user:***@h/ws (with auth))"},
      {ws(std::nullopt, "ignored"), "amqp://guest:guest@127.0.0.1:5672/%2f",
       "RabbitMQ (amqp://guest:***@127.0.0.1:5672/%2f)"},
      {ws(std::nullopt, std::nullopt), "amqp://127.0.0.1:5672", "RabbitMQ (amqp://127.0.0.1:5672)"},
      {ws(std::nullopt, std::nullopt), "", "RabbitMQ ()"},
      // Pasted passwords that are not encoded, and cluster lists.
      // The '?' in the password makes the key follow with '&': still masked.
      {ws("ws://user:pa?ss@h/ws", "k"), "",
       "WebSocket (ws://user:***@h/ws&api_key=*** (with auth))"},
      {ws("wss://user:pa/ss#w@h/ws?x=1", std::nullopt), "", "WebSocket (wss://user:***@h/ws?x=1)"},
      {ws(std::nullopt, std::nullopt), "amqp://user:pa/ss#w?rd@host:5672/vhost",
       "RabbitMQ (amqp://user:***@host:5672/vhost)"},
      {ws(std::nullopt, std::nullopt), "amqp://a:one@h1/v,amqp://b:two@h2/v",
       "RabbitMQ (amqp://a:***@h1/v,amqp://b:***@h2/v)"},
      // Controls from the configuration are escaped.
      {ws("ws://h/\x1b[2J\xe2\x80\xae", std::nullopt), "", "WebSocket (ws://h/\\x1b[2J\\u{202e})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup::banner("conf/monitor.toml", c.source, c.rabbitmq_url),
              std::string("Starting Alert Monitor\nConfig: conf/monitor.toml\nConnection: ") +
                  c.connection + "\n\n");
  }
  EXPECT_EQ(startup::banner("a\x1b]0;t\x07.toml", ws(std::nullopt, std::nullopt), ""),
            "Starting Alert Monitor\nConfig: a\\x1b]0;t\\x07.toml\nConnection: RabbitMQ ()\n\n");
  // A recording is named after the connection, escaped like every path.
  EXPECT_EQ(startup::banner("m.toml", ws(std::nullopt, std::nullopt), "", "day\x1b[2J.jsonl"),
            "Starting Alert Monitor\nConfig: m.toml\nConnection: RabbitMQ ()\n"
            "Recording: day\\x1b[2J.jsonl\n\n");
}

TEST(Startup, OverridesApplyOnlyWhenGiven) {
  Config config;
  config.rabbitmq.url = "amqp://file";
  config.display.min_tier = "A";
  config.display.display_lines = 9;
  config.display.display_mode = DisplayMode::Compact;

  Config untouched = config;
  startup::apply_overrides(untouched, Args{"x.toml", {}, {}, {}, {}, {}, false});
  EXPECT_EQ(untouched.rabbitmq.url, "amqp://file");
  EXPECT_EQ(untouched.display.min_tier, "A");
  EXPECT_EQ(untouched.display.display_lines, 9u);
  EXPECT_EQ(untouched.display.display_mode, DisplayMode::Compact);

  startup::apply_overrides(config, Args{"x.toml", "amqp://cli", "ws://ignored", "k", "b", 0, true});
  EXPECT_EQ(config.rabbitmq.url, "amqp://cli");
  EXPECT_EQ(config.display.min_tier, "b");
  EXPECT_EQ(config.display.display_lines, 0u);
  EXPECT_EQ(config.display.display_mode, DisplayMode::Standard);
  EXPECT_EQ(config.connection.websocket_url, std::nullopt)
      << "the URL is no configuration override";

  // The record file of the command line replaces the file's; without the
  // option the file's stays.
  config.display.record_file = "file.jsonl";
  startup::apply_overrides(config, Args{"x.toml", {}, {}, {}, {}, {}, false});
  EXPECT_EQ(config.display.record_file, "file.jsonl");
  startup::apply_overrides(config, Args{"x.toml", {}, {}, {}, {}, {}, false, false, "cli.jsonl"});
  EXPECT_EQ(config.display.record_file, "cli.jsonl");

  // --notify replaces the file's protocol, --title turns the title on; a
  // command line without them keeps the file's.
  using alert_monitor_core::config::NotifyProtocol;
  config.display.notify = NotifyProtocol::Osc777;
  config.display.title = true;
  startup::apply_overrides(config, Args{"x.toml", {}, {}, {}, {}, {}, false});
  EXPECT_EQ(config.display.notify, NotifyProtocol::Osc777);
  EXPECT_TRUE(config.display.title);
  Args notify_off{"x.toml", {}, {}, {}, {}, {}, false};
  notify_off.notify = NotifyProtocol::Off;
  startup::apply_overrides(config, notify_off);
  EXPECT_EQ(config.display.notify, NotifyProtocol::Off);
}

TEST(Startup, SourceIsWebSocketWhenAnyUrlIsPresent) {
  Config config;
  config.connection.websocket_url = "ws://file";
  config.connection.api_key = "file-key";
  const Args none{"x.toml", {}, {}, {}, {}, {}, false};
  const Args cli{"x.toml", {}, "ws://cli", "cli-key", {}, {}, false};
  const Args empty_url{"x.toml", {}, "", {}, {}, {}, false};

  auto source = startup::choose_source(config, cli);
  EXPECT_EQ(source.websocket_url, "ws://cli");
  EXPECT_EQ(source.api_key, "cli-key");
  source = startup::choose_source(config, none);
  EXPECT_EQ(source.websocket_url, "ws://file");
  EXPECT_EQ(source.api_key, "file-key");

  Config broker;
  broker.connection.api_key = "key-without-url";
  EXPECT_FALSE(startup::choose_source(broker, none).uses_websocket());
  EXPECT_TRUE(startup::choose_source(broker, empty_url).uses_websocket());
}

TEST(ErrorReport, CausesAreIndentedOrNumbered) {
  using alert_monitor_core::Error;
  const struct {
    Error error;
    const char* report;
  } cases[] = {
      {Error("Failed to enable raw mode"), "Error: Failed to enable raw mode\n"},
      {Error("Inappropriate ioctl for device").context("Failed to enable raw mode"),
       "Error: Failed to enable raw mode\n\nCaused by:\n    Inappropriate ioctl for device\n"},
      {Error("No such file or directory")
           .context("Failed to read config: a.toml")
           .context("Failed to load config from a.toml"),
       "Error: Failed to load config from a.toml\n\nCaused by:\n"
       "    0: Failed to read config: a.toml\n"
       "    1: No such file or directory\n"},
      {Error("d")
           .context("c")
           .context("b")
           .context("a")
           .context("x")
           .context("y")
           .context("z")
           .context("w")
           .context("v")
           .context("u")
           .context("t")
           .context("top"),
       "Error: top\n\nCaused by:\n    0: t\n    1: u\n    2: v\n    3: w\n    4: z\n    5: y\n"
       "    6: x\n    7: a\n    8: b\n    9: c\n   10: d\n"},
      {Error("line one\nline two").context("outer").context("top"),
       "Error: top\n\nCaused by:\n    0: outer\n    1: line one\n       line two\n"},
      // A broker's reply text (here echoing a vhost name) cannot drive the
      // terminal: controls become visible escapes, line by line.
      {Error("NOT_ALLOWED - vhost \x1b]0;owned\x07\x1b[31m not found\r\nx\xc2\x9b")
           .context("Failed to create RabbitMQ pool"),
       "Error: Failed to create RabbitMQ pool\n\nCaused by:\n"
       "    NOT_ALLOWED - vhost \\x1b]0;owned\\x07\\x1b[31m not found\\r\n    x\\u{9b}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

}  // namespace
