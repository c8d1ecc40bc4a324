#include "alert_monitor_tui/args.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using alert_monitor_tui::Args;
using alert_monitor_tui::Environment;
using alert_monitor_tui::ExitRequest;
using alert_monitor_tui::OutputMode;
using alert_monitor_tui::parse_args;

Args parsed(const std::vector<std::string>& argv, const Environment& env = {}) {
  auto result = parse_args(argv, env);
  if (auto* exit = std::get_if<ExitRequest>(&result)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->text;
    return {};
  }
  return std::get<Args>(result);
}

ExitRequest exit_of(const std::vector<std::string>& argv, const Environment& env = {}) {
  auto result = parse_args(argv, env);
  if (auto* exit = std::get_if<ExitRequest>(&result)) return *exit;
  ADD_FAILURE() << "parsing succeeded";
  return {};
}

TEST(Args, ValuesComeFromTheCommandLineThenTheEnvironmentThenTheDefault) {
  const struct {
    std::vector<std::string> argv;
    Environment env;
    Args expected;
  } cases[] = {
      {{}, {}, Args{"alert-monitor.toml", {}, {}, {}, {}, {}, false}},
      {{"-c", "b.toml"},
       {{"ZORVANE_CONFIG", "/etc/a.toml"}},
       Args{"b.toml", {}, {}, {}, {}, {}, false, true}},
      {{},
       {{"ZORVANE_CONFIG", "/etc/a.toml"}},
       Args{"/etc/a.toml", {}, {}, {}, {}, {}, false, true}},
      {{"--config=c.toml"}, {}, Args{"c.toml", {}, {}, {}, {}, {}, false, true}},
      // The default's own text, given explicitly, is named too.
      {{"-c", "alert-monitor.toml"},
       {},
       Args{"alert-monitor.toml", {}, {}, {}, {}, {}, false, true}},
      {{},
       {{"RABBITMQ_URL", "amqp://env"}},
       Args{"alert-monitor.toml", "amqp://env", {}, {}, {}, {}, false}},
      {{"--rabbitmq-url", "amqp://cli"},
       {{"RABBITMQ_URL", "amqp://env"}},
       Args{"alert-monitor.toml", "amqp://cli", {}, {}, {}, {}, false}},
      // A variable that is set but empty still gives a value.
      {{}, {{"WEBSOCKET_URL", ""}}, Args{"alert-monitor.toml", {}, "", {}, {}, {}, false}},
      {{"--websocket-url", "ws://cli"},
       {{"WEBSOCKET_URL", "ws://env"}, {"API_KEY", "env-key"}},
       Args{"alert-monitor.toml", {}, "ws://cli", "env-key", {}, {}, false}},
      {{"--api-key=cli-key"},
       {{"API_KEY", "env-key"}},
       Args{"alert-monitor.toml", {}, {}, "cli-key", {}, {}, false}},
      // Options without a variable ignore look-alike variables.
      {{},
       {{"TIER", "A"}, {"LINES", "4"}, {"STANDARD", "1"}},
       Args{"alert-monitor.toml", {}, {}, {}, {}, {}, false}},
      {{"-t", "b", "-n", "0", "--standard"},
       {},
       Args{"alert-monitor.toml", {}, {}, {}, "b", 0, true}},
      {{"--tier=AB", "--lines=+7"}, {}, Args{"alert-monitor.toml", {}, {}, {}, "AB", 7, false}},
      {{"-n", "10000"}, {}, Args{"alert-monitor.toml", {}, {}, {}, {}, 10000, false}},
      {{"-n007"}, {}, Args{"alert-monitor.toml", {}, {}, {}, {}, 7, false}},
      // --record has no variable.
      {{"--record", "day.jsonl"},
       {{"RECORD", "env.jsonl"}},
       Args{"alert-monitor.toml", {}, {}, {}, {}, {}, false, false, "day.jsonl"}},
      {{}, {{"RECORD", "env.jsonl"}}, Args{"alert-monitor.toml", {}, {}, {}, {}, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const Args args = parsed(c.argv, c.env);
    EXPECT_EQ(args.config, c.expected.config);
    EXPECT_EQ(args.config_named, c.expected.config_named);
    EXPECT_EQ(args.rabbitmq_url, c.expected.rabbitmq_url);
    EXPECT_EQ(args.websocket_url, c.expected.websocket_url);
    EXPECT_EQ(args.api_key, c.expected.api_key);
    EXPECT_EQ(args.tier, c.expected.tier);
    EXPECT_EQ(args.lines, c.expected.lines);
    EXPECT_EQ(args.standard, c.expected.standard);
    EXPECT_EQ(args.record, c.expected.record);
  }
}

TEST(Args, UsageErrorsExitWithStatusTwoAndAHint) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x"},
      {"extra"},
      {"-c"},
      {"--config"},
      {"--tier"},
      {"-n", "-1"},
      {"-n", "3x"},
      {"-n", ""},
      {"-n", "0x10"},
      {"-n", " 3"},
      {"-n", "+"},
      {"-n", "18446744073709551616"},
      {"-n", "10001"},
      {"--lines=1000000000"},
      {"-c", "a.toml", "-c", "b.toml"},
      {"-c", "a.toml", "--config", "b.toml"},
      {"--standard", "--standard"},
      {"-t", "A", "--tier", "B"},
      {"--api-key", "a", "--api-key", "b"},
      {"--record"},
      {"--record", "a.jsonl", "--record", "b.jsonl"},
      {"--since"},
      {"--since", "5"},
      {"--since", "1w"},
      {"--since", "-1h"},
      {"--since", "1h", "--since", "2h"},
      {"--output"},
      {"--output", "json"},
      {"--output", "Box"},
      {"--output", "box", "--output", "jsonl"},
      {"--notify"},
      {"--notify", "OSC9"},
      {"--notify", "bell"},
      {"--notify", "off", "--notify", "osc9"},
      {"--title", "--title"},
      {"--title=false"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const ExitRequest exit = exit_of(argv);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stream, ExitRequest::Stream::Err);
    EXPECT_EQ(exit.text.rfind("error: ", 0), 0u) << exit.text;
    EXPECT_NE(exit.text.find("\n\nUsage: alert-monitor [OPTIONS]\n\n"), std::string::npos);
    EXPECT_NE(exit.text.find("try '--help'"), std::string::npos);
  }
  EXPECT_EQ(std::get<Args>(parse_args({"--since", "90s"}, {})).since, std::chrono::seconds(90));
  EXPECT_EQ(std::get<Args>(parse_args({"--since", "0"}, {})).since, std::chrono::seconds(0));
  EXPECT_FALSE(std::get<Args>(parse_args({}, {})).since.has_value());
  EXPECT_EQ(std::get<Args>(parse_args({"--output", "jsonl"}, {})).output, OutputMode::Jsonl);
  EXPECT_EQ(std::get<Args>(parse_args({"--output=box"}, {})).output, OutputMode::Box);
  EXPECT_EQ(std::get<Args>(parse_args({}, {})).output, OutputMode::Box);
  using alert_monitor_core::config::NotifyProtocol;
  const Args notifying = std::get<Args>(parse_args({"--notify=osc777", "--title"}, {}));
  EXPECT_EQ(notifying.notify, NotifyProtocol::Osc777);
  EXPECT_TRUE(notifying.title);
  EXPECT_EQ(std::get<Args>(parse_args({"--notify", "off"}, {})).notify, NotifyProtocol::Off);
  EXPECT_FALSE(std::get<Args>(parse_args({}, {})).notify.has_value());
  EXPECT_FALSE(std::get<Args>(parse_args({}, {})).title);
  // The enumerated value names what it expects.
  EXPECT_NE(exit_of({"--notify", "bell"}).text.find("expected osc9, osc777 or off"),
            std::string::npos);
  // A line count beyond any terminal names the bound.
  EXPECT_NE(exit_of({"-n", "1000000000"}).text.find("at most 10000"), std::string::npos);
}

TEST(Args, VersionAndHelpGoToStandardOutputWithStatusZero) {
  for (const auto* flag : {"-V", "--version"}) {
    const ExitRequest exit = exit_of({flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, ExitRequest::Stream::Out);
    EXPECT_EQ(exit.text, "alert-monitor 0.1.0\n");
  }

  const std::string about = "Alert Monitor - Real-time terminal display of trading alerts\n";
  const std::string long_about =
      about +
      "\nDisplays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a "
      "scrolling terminal view. Connects to RabbitMQ to consume enriched alerts.\n";
  const ExitRequest short_help = exit_of({"-h"});
  const ExitRequest long_help = exit_of({"--help"});
  EXPECT_EQ(short_help.text.rfind(about + "\nUsage: alert-monitor [OPTIONS]\n", 0), 0u)
      << short_help.text;
  EXPECT_EQ(long_help.text.rfind(long_about + "\nUsage: alert-monitor [OPTIONS]\n", 0), 0u)
      << long_help.text;
  EXPECT_EQ(short_help.text.find("Displays HOD"), std::string::npos);

  for (const auto& help : {short_help, long_help}) {
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.stream, ExitRequest::Stream::Out);
    for (const auto* expected : {
             "-c, --config <CONFIG>",
             "Path to configuration file",
             "[env: ZORVANE_CONFIG=]",
             "[default: alert-monitor.toml]",
             "    --rabbitmq-url <RABBITMQ_URL>",
             "RabbitMQ URL (overrides config file)",
             "[env: RABBITMQ_URL]",
             "    --websocket-url <WEBSOCKET_URL>",
             "WebSocket URL (overrides RabbitMQ connection) e.g., "
             "ws://localhost:8080/api/ws/alerts",
             "[env: WEBSOCKET_URL=]",
             "    --api-key <API_KEY>",
             "API key for WebSocket authentication",
             "[env: API_KEY]",
             "-t, --tier <TIER>",
             "Minimum quality tier to display (A, B, or C)",
             "-n, --lines <LINES>",
             "Number of alert lines to display",
             "    --record <FILE>",
             "Append every received message to FILE (JSON lines) for replay with alert-feed",
             "    --output <FORMAT>",
             "[default: box]",
             "    --notify <PROTOCOL>",
             "Desktop notifications for tier-A alerts: osc9, osc777 or off",
             "    --title",
             "    --standard",
             "Use standard display mode (2 lines per alert with company info)",
             "-h, --help",
             "-V, --version",
         }) {
      EXPECT_NE(help.text.find(expected), std::string::npos) << expected << "\n" << help.text;
    }
  }
}

TEST(Args, HelpShowsConfigAndWebSocketValuesButNeverSecrets) {
  const Environment env = {
      {"ZORVANE_CONFIG", "/etc/zorvane/monitor.toml"},
      {"WEBSOCKET_URL", "ws://127.0.0.1:8080/api/ws/alerts?api_key=url-secret"},
      {"API_KEY", "key-secret"},
      {"RABBITMQ_URL", "amqp://user:broker-secret@127.0.0.1:5672/%2f"},
  };
  for (const auto* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const ExitRequest help = exit_of({flag}, env);
    EXPECT_NE(help.text.find("[env: ZORVANE_CONFIG=/etc/zorvane/monitor.toml]"), std::string::npos);
    EXPECT_NE(help.text.find("[env: WEBSOCKET_URL=ws://127.0.0.1:8080/api/ws/alerts?api_key=***]"),
              std::string::npos)
        << help.text;
    EXPECT_NE(help.text.find("[env: API_KEY]"), std::string::npos);
    EXPECT_NE(help.text.find("[env: RABBITMQ_URL]"), std::string::npos);
    for (const auto* secret : {"url-secret", "key-secret", "broker-secret", "amqp://user"}) {
      EXPECT_EQ(help.text.find(secret), std::string::npos) << secret;
    }
  }
}

// Text from the environment or the command line reaches the terminal with
// its controls escaped.
TEST(Args, HelpAndUsageErrorsEscapeControls) {
  const ExitRequest help = exit_of({"--help"}, {{"ZORVANE_CONFIG", "/tmp/\x1b]0;t\x07.toml"},
                                                {"WEBSOCKET_URL", "ws://h/\x1b[2J"}});
  EXPECT_NE(help.text.find("[env: ZORVANE_CONFIG=/tmp/\\x1b]0;t\\x07.toml]"), std::string::npos)
      << help.text;
  EXPECT_NE(help.text.find("[env: WEBSOCKET_URL=ws://h/\\x1b[2J]"), std::string::npos) << help.text;
  const ExitRequest usage = exit_of({"--bogus\x1b[31m"}, {});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.text.find('\x1b'), std::string::npos) << usage.text;
}

TEST(Args, EnvironmentFromEnvironBlock) {
  const char* block[] = {"A=1", "EMPTY=", "B=x=y", "NOEQUALS", nullptr};
  const Environment env = alert_monitor_tui::environment_from(block);
  const Environment expected = {{"A", "1"}, {"EMPTY", ""}, {"B", "x=y"}};
  EXPECT_EQ(env, expected);
}

}  // namespace
