#include "alert_monitor_tui/config_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace alert_monitor_tui::config_lookup {

namespace {

namespace fs = std::filesystem;
using alert_monitor_core::Error;
using alert_monitor_core::Result;

// The value of `name` when it is set to an absolute path.
std::optional<fs::path> absolute_path_from(const Environment& env, std::string_view name) {
  const auto found = env.find(name);
  if (found == env.end() || found->second.empty()) return std::nullopt;
  fs::path path(found->second);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Only a path that certainly names nothing counts as absent. One that cannot
// be checked (a directory on the way that may not be searched) counts as
// present, so that reading it reports the reason instead of hiding the file.
bool is_absent(const fs::path& path) {
  std::error_code error;
  return fs::status(path, error).type() == fs::file_type::not_found;
}

Result<Loaded> load_from(const std::string& path) {
  auto config = alert_monitor_core::config::Config::from_file(path);
  if (!config) return config.error().context(fmt::format("Failed to load config from {}", path));
  return Loaded{std::move(*config), path};
}

// The last cause when neither a file nor a source was found.
constexpr std::string_view NO_SOURCE_HINT =
    "Without a configuration file, name the source on the command line (--websocket-url or "
    "--rabbitmq-url) or in the environment (WEBSOCKET_URL or RABBITMQ_URL)";

// `error` with `cause` after its innermost cause.
Error with_last_cause(const Error& error, std::string cause) {
  Error extended(std::move(cause));
  const auto& chain = error.chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    extended = std::move(extended).context(*it);
  return extended;
}

}  // namespace

std::vector<fs::path> fallback_paths(const Environment& env) {
  std::vector<fs::path> paths;
  auto base = absolute_path_from(env, "XDG_CONFIG_HOME");
  if (!base) {
    if (const auto home = absolute_path_from(env, "HOME")) base = *home / ".config";
  }
  if (base) paths.push_back(*base / "alert-monitor" / DEFAULT_CONFIG_PATH);
  paths.emplace_back(SYSTEM_CONFIG_PATH);
  return paths;
}

Result<Loaded> load_config(const Args& args, const Environment& /*env*/,
                           const std::vector<fs::path>& fallbacks) {
  // A path from ZORVANE_CONFIG or --config is read as given, the default's
  // own text included.
  if (args.config_named || !is_absent(args.config)) return load_from(args.config);

  const auto present = std::find_if(fallbacks.begin(), fallbacks.end(),
                                    [](const fs::path& path) { return !is_absent(path); });
  if (present != fallbacks.end()) return load_from(present->string());

  auto loaded = load_from(args.config);
  if (loaded) return loaded;  // created since it was looked for
  // The source is all a run needs from a file: everything else has a
  // default. A file that exists but fails is still reported above.
  const bool source_given = args.websocket_url || args.rabbitmq_url;
  if (source_given && is_absent(args.config)) {
    return Loaded{alert_monitor_core::config::Config{}, BUILT_IN_DEFAULTS};
  }
  std::string tried;
  for (const auto& path : fallbacks) {
    if (!tried.empty()) tried += ", ";
    tried += path.string();
  }
  auto error = with_last_cause(loaded.error(), fmt::format("Not found either: {}", tried));
  if (source_given) return error;
  return with_last_cause(error, std::string(NO_SOURCE_HINT));
}

}  // namespace alert_monitor_tui::config_lookup
