#include "alert_monitor_core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace alert_monitor_core::config;
namespace fs = std::filesystem;

// A private directory for the files of one test.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& contents, const std::string& name = "alert-monitor.toml") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  fs::path dir_;
};

const std::string MINIMAL = "[agent]\n[display]\n";

struct LoadCase {
  const char* name;
  std::string toml;
  std::function<void(const Config&)> check;
};

TEST_F(ConfigFiles, LoadsWithDefaultsAndAbsentTableRules) {
  const std::vector<LoadCase> cases = {
      {"empty agent and display: every default, absent rabbitmq is empty", MINIMAL,
       [](const Config& c) {
         EXPECT_EQ(c.agent.id, "alert-monitor-1");
         EXPECT_EQ(c.agent.log_level, "info");
         EXPECT_EQ(c.connection.websocket_url, std::nullopt);
         EXPECT_EQ(c.connection.api_key, std::nullopt);
         EXPECT_EQ(c.connection.idle_timeout_ms, 0u);
         EXPECT_EQ(c.rabbitmq.url, "");
         EXPECT_EQ(c.rabbitmq.alerts_exchange, "");
         EXPECT_EQ(c.rabbitmq.prefetch_count, 0);
         EXPECT_EQ(c.display.max_alerts, 1000u);
         EXPECT_EQ(c.display.min_tier, "C");
         EXPECT_TRUE(c.display.audio_alerts);
         EXPECT_EQ(c.display.update_interval_ms, 500u);
         EXPECT_EQ(c.display.display_lines, 3u);
         EXPECT_EQ(c.display.display_mode, DisplayMode::Standard);
         EXPECT_FALSE(c.display.always_on_top);
         EXPECT_EQ(c.display.record_file, std::nullopt);
         EXPECT_EQ(c.display.notify, NotifyProtocol::Off);
         EXPECT_FALSE(c.display.title);
       }},
      {"present but empty rabbitmq takes the per-key defaults", MINIMAL + "[rabbitmq]\n",
       [](const Config& c) {
         EXPECT_EQ(c.rabbitmq.url, "");
         EXPECT_EQ(c.rabbitmq.alerts_exchange, "zorvane.alerts.evaluated");
         EXPECT_EQ(c.rabbitmq.prefetch_count, 10);
       }},
      {"every key set",
       "[agent]\nid = \"monitor-7\"\nlog_level = \"debug\"\n"
       "[connection]\nwebsocket_url = \"ws://127.0.0.1:8080/api/ws/alerts\"\napi_key = \"k\"\n"
       "idle_timeout_ms = 86400000\n"
       "[rabbitmq]\nurl = \"amqp://u:p@127.0.0.1:5672/%2f\"\nalerts_exchange = \"x\"\n"
       "prefetch_count = 65535\n"
       "[display]\nmax_alerts = 0\nmin_tier = \"ab\"\naudio_alerts = false\n"
       "update_interval_ms = 1\ndisplay_lines = 50\ndisplay_mode = \"compact\"\n"
       "always_on_top = true\nrecord_file = \"day.jsonl\"\nnotify = \"osc777\"\ntitle = true\n",
       [](const Config& c) {
         EXPECT_EQ(c.agent.id, "monitor-7");
         EXPECT_EQ(c.agent.log_level, "debug");
         EXPECT_EQ(c.connection.websocket_url, "ws://127.0.0.1:8080/api/ws/alerts");
         EXPECT_EQ(c.connection.api_key, "k");
         EXPECT_EQ(c.connection.idle_timeout_ms, 86'400'000u);
         EXPECT_EQ(c.rabbitmq.url, "amqp://u:p@127.0.0.1:5672/%2f");
         EXPECT_EQ(c.rabbitmq.alerts_exchange, "x");
         EXPECT_EQ(c.rabbitmq.prefetch_count, 65535);
         EXPECT_EQ(c.display.max_alerts, 0u);
         EXPECT_EQ(c.display.min_tier, "ab");
         EXPECT_FALSE(c.display.audio_alerts);
         EXPECT_EQ(c.display.update_interval_ms, 1u);
         EXPECT_EQ(c.display.display_lines, 50u);
         EXPECT_EQ(c.display.display_mode, DisplayMode::Compact);
         EXPECT_TRUE(c.display.always_on_top);
         EXPECT_EQ(c.display.record_file, "day.jsonl");
         EXPECT_EQ(c.display.notify, NotifyProtocol::Osc777);
         EXPECT_TRUE(c.display.title);
       }},
      {"unknown keys and tables are ignored",
       "theme = 1\n[agent]\nextra = [1, 2]\n[display]\ntheme = \"dark\"\n[logging]\nlevel = 3\n"
       "[display.colours]\nred = true\n",
       [](const Config& c) { EXPECT_EQ(c.display.max_alerts, 1000u); }},
      {"api_key without websocket_url", MINIMAL + "[connection]\napi_key = \"secret\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.connection.websocket_url, std::nullopt);
         EXPECT_EQ(c.connection.api_key, "secret");
       }},
      {"inline and dotted tables",
       "agent = {}\ndisplay.display_mode = \"compact\"\nrabbitmq = { prefetch_count = 3 }\n",
       [](const Config& c) {
         EXPECT_EQ(c.display.display_mode, DisplayMode::Compact);
         EXPECT_EQ(c.rabbitmq.prefetch_count, 3);
         EXPECT_EQ(c.rabbitmq.alerts_exchange, "zorvane.alerts.evaluated");
       }},
      {"byte-order mark and non-ASCII text",
       "\xEF\xBB\xBF[agent]\nid = \"m\xC3\xBCnchen-\xF0\x9F\x93\x88\"\n[display]\n",
       [](const Config& c) { EXPECT_EQ(c.agent.id, "m\xC3\xBCnchen-\xF0\x9F\x93\x88"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Config::from_file(write(c.toml));
    ASSERT_TRUE(result.has_value()) << result.error().chain().back();
    c.check(*result);
  }
}

struct ErrorCase {
  const char* toml;
  const char* cause;
};

TEST_F(ConfigFiles, DecodingErrorsNameTheProblemKeyAndPosition) {
  const ErrorCase cases[] = {
      {"", "missing field `agent` at line 1, column 1"},
      {"[agent]\n", "missing field `display` at line 1, column 1"},
      {"[display]\n", "missing field `agent` at line 1, column 1"},
      {"[agent]\n[display]\n[rabbitmq]\nprefetch_count = 65536\n",
       "invalid value: integer `65536`, expected an unsigned 16-bit integer (0 to 65535) for key "
       "`rabbitmq.prefetch_count` at line 4, column 18"},
      {"[agent]\n[display]\n[rabbitmq]\nprefetch_count = -1\n",
       "invalid value: integer `-1`, expected an unsigned 16-bit integer (0 to 65535) for key "
       "`rabbitmq.prefetch_count` at line 4, column 18"},
      {"[agent]\n[display]\nmax_alerts = -5\n",
       "invalid value: integer `-5`, expected an unsigned 64-bit integer for key "
       "`display.max_alerts` at line 3, column 14"},
      {"[agent]\n[display]\ndisplay_mode = \"Compact\"\n",
       "unknown variant `Compact`, expected `compact` or `standard` for key "
       "`display.display_mode` at line 3, column 16"},
      {"[agent]\n[display]\nnotify = \"OSC9\"\n",
       "unknown variant `OSC9`, expected `osc9`, `osc777` or `off` for key `display.notify` at "
       "line 3, column 10"},
      {"[agent]\n[display]\nnotify = false\n",
       "invalid type: boolean, expected `osc9`, `osc777` or `off` for key `display.notify` at "
       "line 3, column 10"},
      {"[agent]\n[display]\ndisplay_mode = 1\n",
       "invalid type: integer, expected `compact` or `standard` for key `display.display_mode` at "
       "line 3, column 16"},
      {"[agent]\n[display]\ndisplay_lines = \"ten\"\n",
       "invalid type: string, expected an unsigned 64-bit integer for key `display.display_lines` "
       "at line 3, column 17"},
      {"[agent]\n[display]\ndisplay_lines = 1.5\n",
       "invalid type: float, expected an unsigned 64-bit integer for key `display.display_lines` "
       "at line 3, column 17"},
      {"[agent]\n[display]\ndisplay_lines = 10001\n",
       "invalid value: integer `10001`, expected at most 10000 display lines for key "
       "`display.display_lines` at line 3, column 17"},
      {"[agent]\nid = 5\n[display]\n",
       "invalid type: integer, expected a string for key `agent.id` at line 2, column 6"},
      {"[agent]\n[display]\naudio_alerts = \"yes\"\n",
       "invalid type: string, expected a boolean for key `display.audio_alerts` at line 3, column "
       "16"},
      {"[agent]\n[display]\n[connection]\napi_key = 12345\n",
       "invalid type: integer, expected a string for key `connection.api_key` at line 4, column "
       "11"},
      {"[agent]\n[display]\n[connection]\nidle_timeout_ms = 86400001\n",
       "invalid value: integer `86400001`, expected at most 86400000 milliseconds for key "
       "`connection.idle_timeout_ms` at line 4, column 19"},
      {"[agent]\n[display]\n[connection]\nidle_timeout_ms = -1\n",
       "invalid value: integer `-1`, expected an unsigned 64-bit integer for key "
       "`connection.idle_timeout_ms` at line 4, column 19"},
      {"agent = \"x\"\n[display]\n",
       "invalid type: string, expected a table for key `agent` at line 1, column 9"},
      {"[agent]\n[display]\nupdate_interval_ms = 0\n",
       "invalid value: integer `0`, expected a refresh period of at least 1 millisecond for key "
       "`display.update_interval_ms` at line 3, column 22"},
      {"[agent]\n[display]\n[rabbitmq]\nhistory_max_age = \"1 day\"\n",
       "invalid value: string \"1 day\", expected an age such as \"1D\", \"12h\" or \"30m\" (a "
       "positive number and one of Y, M, D, h, m, s) for key `rabbitmq.history_max_age` at line "
       "4, column 19"},
      {"[agent]\n[display]\n[rabbitmq]\nhistory_stream = \"\"\n",
       "invalid value: expected a stream name of 1 to 255 bytes for key "
       "`rabbitmq.history_stream` at line 4, column 18"},
      // The first problem in the file wins, whatever the section order.
      {"[display]\nmax_alerts = true\n[agent]\nid = 1\n",
       "invalid type: boolean, expected an unsigned 64-bit integer for key `display.max_alerts` at "
       "line 2, column 14"},
      {"[display]\ndisplay_lines = 2\nmin_tier = []\nmax_alerts = \"x\"\n[agent]\n",
       "invalid type: array, expected a string for key `display.min_tier` at line 3, column 12"},
      // Control characters in an echoed value are escaped.
      {"[agent]\n[display]\ndisplay_mode = \"a\\u001b[2J\"\n",
       "unknown variant `a\\u{1b}[2J`, expected `compact` or `standard` for key "
       "`display.display_mode` at line 3, column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const auto path = write(c.toml);
    const auto result = Config::from_file(path);
    ASSERT_FALSE(result.has_value());
    const std::vector<std::string> expected = {"Failed to parse config: " + path.string(), c.cause};
    EXPECT_EQ(result.error().chain(), expected);
  }
}

TEST_F(ConfigFiles, TomlSyntaxErrorsCarryTheReadersMessageWithPosition) {
  const struct {
    const char* toml;
    const char* position;
  } cases[] = {
      {"[agent\n[display]\n", "at line 1, column "},
      {"[agent]\nid = \"a\"\nid = \"b\"\n[display]\n", "at line 3, column "},
      {"[agent]\n[display]\nmax_alerts = 99999999999999999999\n", "at line 3, column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const auto path = write(c.toml);
    const auto result = Config::from_file(path);
    ASSERT_FALSE(result.has_value());
    const auto chain = result.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to parse config: " + path.string());
    EXPECT_NE(chain[1].find(c.position), std::string::npos) << chain[1];
  }
}

TEST_F(ConfigFiles, UnreadableFilesFailToRead) {
  const auto not_utf8 = write("[agent]\nid = \"\xC3\x28\"\n[display]\n", "latin.toml");
  const auto surrogate = write("[agent]\n# \xED\xA0\x80\n[display]\n", "surrogate.toml");
  const struct {
    fs::path path;
    const char* cause;
  } cases[] = {
      {dir_ / "missing.toml", "No such file or directory"},
      {dir_, "Is a directory"},
      {not_utf8, "invalid UTF-8 at byte offset 14"},
      {surrogate, "invalid UTF-8 at byte offset 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = Config::from_file(c.path);
    ASSERT_FALSE(result.has_value());
    const std::vector<std::string> expected = {"Failed to read config: " + c.path.string(),
                                               c.cause};
    EXPECT_EQ(result.error().chain(), expected);
  }
}

}  // namespace
