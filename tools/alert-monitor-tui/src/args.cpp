// The command line, parsed with CLI11.
//
// CLI11 reads environment variables itself with getenv; to keep parsing a
// function of its inputs, the options carry no envname and the fallbacks are
// applied here from the Environment given. For the same reason the help text
// comes from a formatter of our own that knows that Environment, and shows
// the values of ZORVANE_CONFIG and WEBSOCKET_URL but never those of API_KEY
// and RABBITMQ_URL, which hold secrets.
#include "alert_monitor_tui/args.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string_view>

#include "alert_monitor_core/config.h"
#include "alert_monitor_core/history_window.h"
#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/ws_url.h"

#ifndef ALERT_MONITOR_VERSION
#define ALERT_MONITOR_VERSION "0.1.0"
#endif

namespace alert_monitor_tui {

namespace {

constexpr std::string_view PROGRAM_NAME = "alert-monitor";
constexpr std::string_view ABOUT = "Alert Monitor - Real-time terminal display of trading alerts";
constexpr std::string_view LONG_ABOUT =
    "Alert Monitor - Real-time terminal display of trading alerts\n"
    "\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";
constexpr std::string_view USAGE = "Usage: alert-monitor [OPTIONS]";

// What the help shows of an option's environment variable.
enum class EnvShown { None, NameOnly, NameAndValue };

struct OptionSpec {
  std::string_view short_name;  // "-c", or empty
  std::string_view long_name;   // "--config"
  std::string_view value_name;  // "CONFIG", or empty for a flag
  std::string_view env;         // "ZORVANE_CONFIG", or empty
  EnvShown env_shown;
  std::string_view default_value;  // shown as [default: ...], or empty
  std::string_view help;
  std::string_view long_help;  // for --help when it differs, or empty
};

enum OptionIndex {
  ConfigOption,
  RabbitmqUrlOption,
  WebsocketUrlOption,
  ApiKeyOption,
  TierOption,
  LinesOption,
  RecordOption,
  SinceOption,
  OutputOption,
  NotifyOption,
  StandardOption,
  TitleOption,
  HelpOption,
  VersionOption
};

constexpr std::array<OptionSpec, 14> OPTION_SPECS = {{
    {"-c", "--config", "CONFIG", "ZORVANE_CONFIG", EnvShown::NameAndValue, "alert-monitor.toml",
     "Path to configuration file", ""},
    {"", "--rabbitmq-url", "RABBITMQ_URL", "RABBITMQ_URL", EnvShown::NameOnly, "",
     "RabbitMQ URL (overrides config file)", ""},
    {"", "--websocket-url", "WEBSOCKET_URL", "WEBSOCKET_URL", EnvShown::NameAndValue, "",
     "WebSocket URL (overrides RabbitMQ connection) e.g., ws://localhost:8080/api/ws/alerts", ""},
    {"", "--api-key", "API_KEY", "API_KEY", EnvShown::NameOnly, "",
     "API key for WebSocket authentication", ""},
    {"-t", "--tier", "TIER", "", EnvShown::None, "", "Minimum quality tier to display (A, B, or C)",
     ""},
    {"-n", "--lines", "LINES", "", EnvShown::None, "", "Number of alert lines to display", ""},
    {"", "--record", "FILE", "", EnvShown::None, "",
     "Append every received message to FILE (JSON lines) for replay with alert-feed", ""},
    {"", "--since", "DURATION", "", EnvShown::None, "",
     "Show the history stream's alerts of the last DURATION first (90s, 30m, 2h, 1D)", ""},
    {"", "--output", "FORMAT", "", EnvShown::None, "box",
     "Output format: box (the terminal view) or jsonl (one JSON object per alert, for scripts)",
     ""},
    {"", "--notify", "PROTOCOL", "", EnvShown::None, "",
     "Desktop notifications for tier-A alerts: osc9, osc777 or off", ""},
    {"", "--standard", "", "", EnvShown::None, "",
     "Use standard display mode (2 lines per alert with company info)", ""},
    {"", "--title", "", "", EnvShown::None, "",
     "Keep the terminal's title at the alert count and the last tier-A alert", ""},
    {"-h", "--help", "", "", EnvShown::None, "", "Print help (see more with '--help')",
     "Print help (see a summary with '-h')"},
    {"-V", "--version", "", "", EnvShown::None, "", "Print version", ""},
}};

// A decimal unsigned number that fits std::size_t, with an optional '+'.
std::optional<std::size_t> parse_lines(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<OutputMode> parse_output(std::string_view text) {
  if (text == "box") return OutputMode::Box;
  if (text == "jsonl") return OutputMode::Jsonl;
  return std::nullopt;
}

// An environment value as the help may show it: a URL's password and
// api_key value are masked even here, and controls are escaped.
std::string shown_env_value(std::string_view value) {
  return alert_monitor_core::text_escape::for_log(
      alert_monitor_core::ws_consumer::mask_url_secrets(value));
}

std::string option_names(const OptionSpec& opt) {
  std::string names = opt.short_name.empty() ? "    " : fmt::format("{}, ", opt.short_name);
  names += opt.long_name;
  if (!opt.value_name.empty()) names += fmt::format(" <{}>", opt.value_name);
  return names;
}

// "[env: NAME=value]" and "[default: value]" notes of one option.
std::vector<std::string> option_notes(const OptionSpec& opt, const Environment& env) {
  std::vector<std::string> notes;
  switch (opt.env_shown) {
    case EnvShown::None:
      break;
    case EnvShown::NameOnly:
      notes.push_back(fmt::format("[env: {}]", opt.env));
      break;
    case EnvShown::NameAndValue: {
      const auto found = env.find(opt.env);
      notes.push_back(fmt::format("[env: {}={}]", opt.env,
                                  found == env.end() ? "" : shown_env_value(found->second)));
      break;
    }
  }
  if (!opt.default_value.empty()) notes.push_back(fmt::format("[default: {}]", opt.default_value));
  return notes;
}

// The help text in clap's two shapes: -h gives one line per option, --help
// the long about and each option's help on lines of its own.
class HelpFormatter : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(const Environment& env) : env_(env) {}

  std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode mode) const override {
    return mode == CLI::AppFormatMode::All ? long_help() : short_help();
  }

 private:
  std::string short_help() const {
    std::size_t width = 0;
    for (const auto& opt : OPTION_SPECS) width = std::max(width, option_names(opt).size());
    std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", ABOUT, USAGE);
    for (const auto& opt : OPTION_SPECS) {
      std::string line = fmt::format("  {:<{}}  {}", option_names(opt), width, opt.help);
      for (const auto& note : option_notes(opt, env_)) line += " " + note;
      text += line + "\n";
    }
    return text;
  }

  std::string long_help() const {
    std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", LONG_ABOUT, USAGE);
    for (std::size_t i = 0; i < OPTION_SPECS.size(); ++i) {
      const auto& opt = OPTION_SPECS[i];
      const auto help = opt.long_help.empty() ? opt.help : opt.long_help;
      text += fmt::format("  {}\n          {}\n", option_names(opt), help);
      const auto notes = option_notes(opt, env_);
      if (!notes.empty()) text += "\n";
      for (const auto& note : notes) text += fmt::format("          {}\n", note);
      if (i + 1 < OPTION_SPECS.size()) text += "\n";
    }
    return text;
  }

  const Environment& env_;
};

std::string cli_name(const OptionSpec& opt) {
  return opt.short_name.empty() ? std::string(opt.long_name)
                                : fmt::format("{},{}", opt.short_name, opt.long_name);
}

ExitRequest usage_error(std::string_view message) {
  return {2, ExitRequest::Stream::Err,
          fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                      alert_monitor_core::text_escape::for_log(message), USAGE)};
}

}  // namespace

Environment environment_from(const char* const* envp) {
  Environment env;
  for (; envp && *envp; ++envp) {
    const std::string_view entry(*envp);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  return env;
}

std::variant<Args, ExitRequest> parse_args(const std::vector<std::string>& arguments,
                                           const Environment& env) {
  CLI::App app{std::string(ABOUT), std::string(PROGRAM_NAME)};
  app.formatter(std::make_shared<HelpFormatter>(env));
  app.set_help_flag(std::string(OPTION_SPECS[HelpOption].short_name),
                    std::string(OPTION_SPECS[HelpOption].help));
  app.set_help_all_flag(std::string(OPTION_SPECS[HelpOption].long_name),
                        std::string(OPTION_SPECS[HelpOption].long_help));
  app.set_version_flag(cli_name(OPTION_SPECS[VersionOption]),
                       fmt::format("{} {}", PROGRAM_NAME, ALERT_MONITOR_VERSION),
                       std::string(OPTION_SPECS[VersionOption].help));

  std::array<std::string, StandardOption> values;
  std::array<CLI::Option*, TitleOption + 1> options{};
  for (int i = ConfigOption; i < StandardOption; ++i) {
    const auto& opt = OPTION_SPECS[i];
    options[i] = app.add_option(cli_name(opt), values[i], std::string(opt.help))
                     ->type_name(std::string(opt.value_name))
                     ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // More lines than any terminal shows would only fill memory and the screen
  // with line feeds, so the bound is checked here, before anything is drawn.
  options[LinesOption]->check(CLI::Validator(
      [](std::string& text) -> std::string {
        const auto lines = parse_lines(text);
        if (lines && *lines <= alert_monitor_core::config::MAX_DISPLAY_LINES) return {};
        return fmt::format("invalid value '{}': expected an unsigned decimal number of at most {}",
                           text, alert_monitor_core::config::MAX_DISPLAY_LINES);
      },
      // No description: CLI11 would append it to the value name in messages.
      ""));
  options[SinceOption]->check(CLI::Validator(
      [](std::string& text) -> std::string {
        if (alert_monitor_core::history::parse_since(text)) return {};
        return fmt::format(
            "invalid value '{}': expected a whole number followed by s, m, h or d (90s, 30m, "
            "2h, 1D), or 0",
            text);
      },
      ""));
  options[OutputOption]->check(CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_output(text)) return {};
        return fmt::format("invalid value '{}': expected box or jsonl", text);
      },
      ""));
  options[NotifyOption]->check(CLI::Validator(
      [](std::string& text) -> std::string {
        if (alert_monitor_core::config::notify_protocol_named(text)) return {};
        return fmt::format("invalid value '{}': expected osc9, osc777 or off", text);
      },
      ""));
  bool standard = false;
  options[StandardOption] = app.add_flag(cli_name(OPTION_SPECS[StandardOption]), standard,
                                         std::string(OPTION_SPECS[StandardOption].help))
                                ->disable_flag_override()
                                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  bool title = false;
  options[TitleOption] = app.add_flag(cli_name(OPTION_SPECS[TitleOption]), title,
                                      std::string(OPTION_SPECS[TitleOption].help))
                             ->disable_flag_override()
                             ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  try {
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ExitRequest{0, ExitRequest::Stream::Out, app.help("", CLI::AppFormatMode::Normal)};
  } catch (const CLI::CallForAllHelp&) {
    return ExitRequest{0, ExitRequest::Stream::Out, app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::CallForVersion& version) {
    return ExitRequest{0, ExitRequest::Stream::Out, std::string(version.what()) + "\n"};
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }

  // Command line, then environment variable, then default.
  auto value_of = [&](OptionIndex index) -> std::optional<std::string> {
    if (options[index]->count() > 0) return values[index];
    const auto& opt = OPTION_SPECS[index];
    if (!opt.env.empty()) {
      if (const auto found = env.find(opt.env); found != env.end()) return found->second;
    }
    if (!opt.default_value.empty()) return std::string(opt.default_value);
    return std::nullopt;
  };

  Args args;
  args.config = value_of(ConfigOption).value_or("");
  args.config_named =
      options[ConfigOption]->count() > 0 || env.contains(OPTION_SPECS[ConfigOption].env);
  args.rabbitmq_url = value_of(RabbitmqUrlOption);
  args.websocket_url = value_of(WebsocketUrlOption);
  args.api_key = value_of(ApiKeyOption);
  args.tier = value_of(TierOption);
  if (const auto lines = value_of(LinesOption)) args.lines = parse_lines(*lines);
  args.standard = standard;
  args.title = title;
  if (const auto notify = value_of(NotifyOption)) {
    args.notify = alert_monitor_core::config::notify_protocol_named(*notify);
  }
  args.record = value_of(RecordOption);
  if (const auto since = value_of(SinceOption)) {
    args.since = alert_monitor_core::history::parse_since(*since);
  }
  args.output = parse_output(value_of(OutputOption).value_or("box")).value_or(OutputMode::Box);
  return args;
}

}  // namespace alert_monitor_tui
