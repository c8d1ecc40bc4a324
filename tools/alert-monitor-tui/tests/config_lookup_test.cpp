// Where the configuration is looked for: the working directory, the user's
// and the system's places, and the error when it is nowhere.
#include "alert_monitor_tui/config_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace alert_monitor_tui;
using alert_monitor_tui::config_lookup::load_config;

// The order of the list is part of the result: the user's place comes first and the system's place
// closes it in each case. An empty XDG_CONFIG_HOME counts as unset, so HOME is used. A HOME that
// is missing or relative yields no user place at all, which leaves the system path alone.
TEST(FallbackPaths, UserPlaceFromXdgConfigHomeElseHome) {
  const std::string system = config_lookup::SYSTEM_CONFIG_PATH;
  const struct {
    const char* name;
    Environment env;
    std::vector<std::string> expected;
  } cases[] = {
      {"xdg wins",
       {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       {"/x/alert-monitor/alert-monitor.toml", system}},
      {"empty xdg",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       {"/h/.config/alert-monitor/alert-monitor.toml", system}},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {"relative xdg",
       {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
       {"/h/.config/alert-monitor/alert-monitor.toml", system}},
      {"no home", {}, {system}},
      {"relative home", {{"HOME", "h"}}, {system}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const auto& path : config_lookup::fallback_paths(c.env)) paths.push_back(path.string());
    EXPECT_EQ(paths, c.expected);
  }
}

// Runs each test in a scratch working directory with a user and a system
// place of its own.
class ConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/config_lookup_test.XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // array and not a string literal. Only after the call does pattern hold the real directory
    // name.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    // The working directory is a subdirectory apart from xdg and etc, so the relative default path
    // finds a file only when a test writes one there.
    fs::create_directory(dir_ / "work");
    fs::current_path(dir_ / "work");
    // The user and system places are only named here. Neither file nor its directory exists until
    // a test calls write, so a fresh fixture is the case of no configuration anywhere.
    user_ = dir_ / "xdg" / "alert-monitor" / "alert-monitor.toml";
    system_ = dir_ / "etc" / "alert-monitor.toml";
  }
  void TearDown() override {
    // The process leaves the scratch directory before it is removed, so the next test does not
    // start in a working directory that is gone.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static void write(const fs::path& path, const std::string& text) {
    // A bare file name such as alert-monitor.toml has an empty parent path, and then there is no
    // directory to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and a load right after it sees the whole text.
    std::ofstream(path) << text;
  }
  // A valid file whose agent id tells which one was read.
  static void write_config(const fs::path& path, const std::string& id) {
    write(path, "[agent]\nid = \"" + id + "\"\n[display]\n");
  }

  alert_monitor_core::Result<config_lookup::Loaded> load(const Args& args,
                                                         const Environment& env = {}) {
    // The scratch paths are passed in place of the fallback list, user before system, so a
    // configuration installed on the machine cannot influence a test.
    return load_config(args, env, {user_, system_});
  }
  static Args default_args() {
    Args args;
    args.config = config_lookup::DEFAULT_CONFIG_PATH;
    return args;
  }

  fs::path dir_, old_cwd_, user_, system_;
};

// The files are added from the weakest place to the strongest and none is removed, so each new one
// has to win over those already present.
TEST_F(ConfigLookup, FirstExistingPlaceIsRead) {
  write_config(system_, "system");
  auto loaded = load(default_args());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.agent.id, "system");
  EXPECT_EQ(loaded->path, system_.string());

  write_config(user_, "user");
  loaded = load(default_args());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.agent.id, "user");
  EXPECT_EQ(loaded->path, user_.string());

  // The working directory's file wins, under the path as the user knows it.
  write_config("alert-monitor.toml", "cwd");
  loaded = load(default_args());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.agent.id, "cwd");
  EXPECT_EQ(loaded->path, "alert-monitor.toml");
}

// The chain runs from the outermost message to the cause. It speaks of the default path first,
// then lists both fallbacks in the order they were tried, and ends with the advice.
TEST_F(ConfigLookup, NowhereGivesTheDefaultsErrorAndThePlacesTried) {
  const auto loaded = load(default_args());
  ASSERT_FALSE(loaded);
  const std::vector<std::string> expected = {
      "Failed to load config from alert-monitor.toml", "Failed to read config: alert-monitor.toml",
      "No such file or directory", "Not found either: " + user_.string() + ", " + system_.string(),
      "Without a configuration file, name the source on the command line (--websocket-url or "
      "--rabbitmq-url) or in the environment (WEBSOCKET_URL or RABBITMQ_URL)"};
  EXPECT_EQ(loaded.error().chain(), expected);
}

TEST_F(ConfigLookup, NowhereWithASourceRunsOnTheBuiltInDefaults) {
  Args websocket = default_args();
  websocket.websocket_url = "ws://127.0.0.1:1/";
  Args broker = default_args();
  broker.rabbitmq_url = "amqp://127.0.0.1:1/";
  for (const Args& args : {websocket, broker}) {
    const auto loaded = load(args);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->path, "(none, built-in defaults)");
    const auto& config = loaded->config;
    // Those of empty [agent], [display] and [rabbitmq] tables.
    EXPECT_EQ(config.agent.id, "alert-monitor-1");
    EXPECT_EQ(config.rabbitmq.alerts_exchange, "zorvane.alerts.evaluated");
    EXPECT_EQ(config.rabbitmq.prefetch_count, 10);
    EXPECT_EQ(config.display.display_lines, 3u);
    // The source given on the command line stays in the arguments and is not copied into the
    // configuration.
    EXPECT_FALSE(config.connection.websocket_url);
  }

  // A file found anywhere is still read, and a broken one still reported.
  write_config(system_, "system");
  auto loaded = load(websocket);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.agent.id, "system");
  // An unclosed table header makes the file unparsable. Having a source on the command line must
  // not turn that failure into the built-in defaults.
  write(system_, "[agent\n");
  EXPECT_FALSE(load(websocket));

  // A named file that is missing stays an error.
  Args named = websocket;
  named.config = (dir_ / "missing.toml").string();
  named.config_named = true;
  loaded = load(named);
  ASSERT_FALSE(loaded);
  // Three messages instead of the five for an unnamed path: the list of fallbacks and the advice
  // are left out when the user named the file.
  EXPECT_EQ(loaded.error().chain().size(), 3u);
}

// A valid system file stands behind the broken user file, so a lookup that moved on after a parse
// error would succeed here and fail the test.
TEST_F(ConfigLookup, ABrokenFallbackIsReportedNotSkipped) {
  write(user_, "[agent\n");
  write_config(system_, "system");
  const auto loaded = load(default_args());
  ASSERT_FALSE(loaded);
  const auto error = loaded.error();
  const auto& chain = error.chain();
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "Failed to load config from " + user_.string());
  EXPECT_EQ(chain[1], "Failed to parse config: " + user_.string());
}

// Both fallbacks hold valid files, so the failures below show that a named path does not fall
// through to them.
TEST_F(ConfigLookup, ANamedPathIsReadAsGiven) {
  write_config(user_, "user");
  write_config(system_, "system");
  Args named;
  named.config = (dir_ / "missing.toml").string();
  named.config_named = true;
  // The default's own text, named by --config or ZORVANE_CONFIG, is a path
  // as well.
  Args named_default = default_args();
  named_default.config_named = true;
  const struct {
    const char* name;
    Args args;
    Environment env;
    std::string path;
  } cases[] = {
      {"--config", named, {}, named.config},
      {"the default's text named", named_default, {}, "alert-monitor.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load(c.args, c.env);
    ASSERT_FALSE(loaded);
    const std::vector<std::string> expected = {"Failed to load config from " + c.path,
                                               "Failed to read config: " + c.path,
                                               "No such file or directory"};
    EXPECT_EQ(loaded.error().chain(), expected);
  }
}

}  // namespace
