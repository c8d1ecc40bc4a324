// Finding the configuration file of an installed program.
//
// A path given with --config or ZORVANE_CONFIG is read as it is. Without one,
// the program reads ./alert-monitor.toml when that exists; otherwise the first
// of these that exists:
//
//   $XDG_CONFIG_HOME/alert-monitor/alert-monitor.toml   (default ~/.config/…)
//   /etc/alert-monitor/alert-monitor.toml
//
// When none exists and the command line or the environment names the alert
// source (a WebSocket or a broker URL), the program runs on the built-in
// defaults: those of empty [agent], [display] and [rabbitmq] tables. When
// none exists and no source is named, the error is the one for
// ./alert-monitor.toml, with two more causes: the other paths tried, and the
// ways to name a source instead.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "alert_monitor_core/config.h"
#include "alert_monitor_core/error.h"
#include "alert_monitor_tui/args.h"

namespace alert_monitor_tui::config_lookup {

// The configuration path when neither --config nor ZORVANE_CONFIG names one.
inline constexpr const char* DEFAULT_CONFIG_PATH = "alert-monitor.toml";
inline constexpr const char* SYSTEM_CONFIG_PATH = "/etc/alert-monitor/alert-monitor.toml";
// What Loaded::path (and so the banner) says when no file was read.
inline constexpr const char* BUILT_IN_DEFAULTS = "(none, built-in defaults)";

struct Loaded {
  alert_monitor_core::config::Config config;
  std::string path;  // the file read, as the banner shows it
};

// The paths tried after ./alert-monitor.toml, in order: the user's (from
// XDG_CONFIG_HOME when it is an absolute path, else from HOME; left out when
// neither gives one) and the system's.
std::vector<std::filesystem::path> fallback_paths(const Environment& env);

// Loads the configuration for `args`, looking through `fallbacks` when no
// option or environment variable named a path (Args::config_named) and
// ./alert-monitor.toml does not exist. A fallback
// that exists but cannot be read or parsed is reported as that file's error,
// never skipped. With no file anywhere, a source in `args` (websocket_url or
// rabbitmq_url) gives the built-in defaults under the name BUILT_IN_DEFAULTS.
// Every error starts with "Failed to load config from {path}".
alert_monitor_core::Result<Loaded> load_config(const Args& args, const Environment& env,
                                               const std::vector<std::filesystem::path>& fallbacks);

// The same with fallback_paths(env).
inline alert_monitor_core::Result<Loaded> load_config(const Args& args, const Environment& env) {
  return load_config(args, env, fallback_paths(env));
}

}  // namespace alert_monitor_tui::config_lookup
