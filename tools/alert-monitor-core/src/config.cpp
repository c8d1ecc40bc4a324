// Loading the configuration file: read the bytes, check UTF-8, parse TOML,
// then decode the four sections with their per-key defaults.
//
// Decoding follows the file: sections, and the keys inside each, are visited
// in the order they appear, so the first problem reported is the first one a
// reader of the file meets. Missing required sections are reported after
// that, `agent` before `display`. Every problem names its key and the line
// and column of the offending value.
#include "alert_monitor_core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "alert_monitor_core/history_window.h"
#include "zorvane_types_core/utf8.h"

namespace alert_monitor_core::config {

std::string default_agent_id() {
  return "alert-monitor-1";
}
std::string default_log_level() {
  return "info";
}
std::string default_alerts_exchange() {
  return "zorvane.alerts.evaluated";
}
std::string default_min_tier() {
  return "C";
}

// The match is exact and case-sensitive: "OSC9" gives nullopt, which read_notify reports as an
// unknown variant.
std::optional<NotifyProtocol> notify_protocol_named(std::string_view text) noexcept {
  if (text == "off") return NotifyProtocol::Off;
  if (text == "osc9") return NotifyProtocol::Osc9;
  if (text == "osc777") return NotifyProtocol::Osc777;
  return std::nullopt;
}

namespace {

// A configuration file is a few hundred bytes; the cap turns a wrong path
// such as /dev/zero into an error instead of a process that reads forever.
constexpr std::size_t MAX_CONFIG_BYTES = 16 * 1024 * 1024;

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

// Reads the whole file. Returns the bytes, or the reason it could not.
Result<std::string> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program that another thread starts while the
  // file is being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    // A read may deliver fewer bytes than the buffer holds, so a short count does not mean the
    // end; only a count of 0 does.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the call before data arrives is no failure of the file; the same
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno and the report would then name the wrong
      // cause.
      const int error = errno;
      ::close(fd);
      return Error(os_error_text(error));
    }
    if (n == 0) break;
    // Tested before the append, so `bytes` never grows past the cap. A file of exactly 16777216
    // bytes is still accepted; one byte more is refused.
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_CONFIG_BYTES) {
      ::close(fd);
      return Error(fmt::format("file is larger than {} bytes", MAX_CONFIG_BYTES));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Result<std::string>(boost::system::in_place_value, std::move(bytes));
}

// ------------------------------------------------------------ value readers
//
// Each reader stores the node's value into `out`, or returns the problem
// without the key and position, which the section decoder adds.

using Problem = std::optional<std::string>;

// Without a default label, a compiler that checks enum switches can point out a node type added
// later. `none`, like any value outside the list, ends in "nothing".
std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  // Only the type is named: the value could be a secret written in the
  // wrong place (an API key without quotes).
  return fmt::format("invalid type: {}, expected {}", type_name(node.type()), expected);
}

// The text is copied out of the node, so the result does not depend on the parsed document staying
// alive. On a mismatch `out` is left as it was.
Problem read_text(const toml::node& node, std::string& out) {
  if (const auto* text = node.as_string()) {
    out = text->get();
    return std::nullopt;
  }
  return invalid_type(node, "a string");
}

// A key that is present but empty, such as `api_key = ""`, gives an optional that holds an empty
// string; only an absent key leaves the optional at its default.
Problem read_optional_text(const toml::node& node, std::optional<std::string>& out) {
  std::string text;
  if (auto problem = read_text(node, text)) return problem;
  out = std::move(text);
  return std::nullopt;
}

// Nothing is converted: `1` and `"true"` are both refused as the wrong type.
Problem read_bool(const toml::node& node, bool& out) {
  if (const auto* value = node.as_boolean()) {
    out = value->get();
    return std::nullopt;
  }
  return invalid_type(node, "a boolean");
}

// The range comes from the type of `out`, while `expected` is only the wording, so the two must
// agree at each call. With a 16-bit `out`, 70000 exceeds 65535 and gives "invalid value: integer
// `70000`, expected an unsigned 16-bit integer (0 to 65535)".
template <class Unsigned>
Problem read_unsigned(const toml::node& node, Unsigned& out, std::string_view expected) {
  const auto* value = node.as_integer();
  if (!value) return invalid_type(node, expected);
  const std::int64_t number = value->get();
  // The sign is tested before the cast, because -1 would become 18446744073709551615 and pass as a
  // 64-bit value. TOML integers are read as signed 64-bit, so for a 64-bit `out` the second test
  // cannot fail and the largest accepted number is 9223372036854775807.
  if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Unsigned>::max()) {
    return fmt::format("invalid value: integer `{}`, expected {}", number, expected);
  }
  out = static_cast<Unsigned>(number);
  return std::nullopt;
}

constexpr std::string_view U16 = "an unsigned 16-bit integer (0 to 65535)";
constexpr std::string_view U64 = "an unsigned 64-bit integer";

// Writes `text` for an error message: printable as it is, control
// characters escaped so that the report cannot move the cursor.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. As
    // unsigned they pass unchanged, which keeps multi-byte UTF-8 characters whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The names are compared exactly, so "Compact" is refused as an unknown variant. The rejected text
// comes from the file and goes through printable before it enters the message.
Problem read_display_mode(const toml::node& node, DisplayMode& out) {
  const auto* text = node.as_string();
  if (!text) return invalid_type(node, "`compact` or `standard`");
  if (text->get() == "compact") {
    out = DisplayMode::Compact;
  } else if (text->get() == "standard") {
    out = DisplayMode::Standard;
  } else {
    return fmt::format("unknown variant `{}`, expected `compact` or `standard`",
                       printable(text->get()));
  }
  return std::nullopt;
}

// The accepted names live in notify_protocol_named; EXPECTED only lists them for the two messages
// and has to be extended along with it.
Problem read_notify(const toml::node& node, NotifyProtocol& out) {
  constexpr std::string_view EXPECTED = "`osc9`, `osc777` or `off`";
  const auto* text = node.as_string();
  if (!text) return invalid_type(node, EXPECTED);
  const auto protocol = notify_protocol_named(text->get());
  if (!protocol) {
    return fmt::format("unknown variant `{}`, expected {}", printable(text->get()), EXPECTED);
  }
  out = *protocol;
  return std::nullopt;
}

// A wrong type or a negative number is reported by read_unsigned; zero passes that test and gets
// its own message here. `out` is written only after both checks.
Problem read_update_interval(const toml::node& node, std::uint64_t& out) {
  std::uint64_t value = 0;
  if (auto problem = read_unsigned(node, value, U64)) return problem;
  // The refresh timer cannot run with a zero period.
  if (value == 0) {
    return std::string(
        "invalid value: integer `0`, expected a refresh period of at least 1 millisecond");
  }
  out = value;
  return std::nullopt;
}

// Zero is accepted here, unlike in read_update_interval, and so is MAX_DISPLAY_LINES itself; only
// a larger number is refused.
Problem read_display_lines(const toml::node& node, std::uint64_t& out) {
  std::uint64_t value = 0;
  if (auto problem = read_unsigned(node, value, U64)) return problem;
  if (value > MAX_DISPLAY_LINES) {
    return fmt::format("invalid value: integer `{}`, expected at most {} display lines", value,
                       MAX_DISPLAY_LINES);
  }
  out = value;
  return std::nullopt;
}

// The limit is inclusive and zero passes.
Problem read_idle_timeout(const toml::node& node, std::uint64_t& out) {
  std::uint64_t value = 0;
  if (auto problem = read_unsigned(node, value, U64)) return problem;
  if (value > MAX_IDLE_TIMEOUT_MS) {
    return fmt::format("invalid value: integer `{}`, expected at most {} milliseconds", value,
                       MAX_IDLE_TIMEOUT_MS);
  }
  out = value;
  return std::nullopt;
}

Problem read_history_stream(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  if (auto problem = read_text(node, value)) return problem;
  // A queue name is an AMQP short string.
  if (value.empty() || value.size() > 255) {
    return std::string("invalid value: expected a stream name of 1 to 255 bytes");
  }
  out = std::move(value);
  return std::nullopt;
}

Problem read_max_age(const toml::node& node, std::string& out) {
  std::string value;
  if (auto problem = read_text(node, value)) return problem;
  // The rule for an age is kept in history_window, and the text is stored as written, with no
  // conversion of the unit.
  if (!history::valid_max_age(value)) {
    return fmt::format(
        "invalid value: string \"{}\", expected an age such as \"1D\", \"12h\" or \"30m\" "
        "(a positive number and one of Y, M, D, h, m, s)",
        printable(value));
  }
  out = std::move(value);
  return std::nullopt;
}

// ------------------------------------------------------------ section decoding

std::string position_text(const toml::source_region& source) {
  // toml++ counts lines and columns from 1, as editors do.
  return fmt::format("line {}, column {}", source.begin.line, source.begin.column);
}

bool before(const toml::source_region& a, const toml::source_region& b) {
  if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
  return a.begin.column < b.begin.column;
}

// Ties a key of the file to the reader that stores its value in one member of Section. The readers
// differ in signature, so each is wrapped in a lambda of this one type, and decode_section can
// treat all sections alike.
template <class Section>
struct Field {
  std::string_view key;
  std::function<Problem(const toml::node&, Section&)> read;
};

// The entries of `table` in the order of the file.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(
    const toml::table& table) {
  // The key views and node pointers refer into `table`, which must outlive the returned entries.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  // A toml::table iterates in key order, not in the order written: `b = 1` above `a = 2` comes out
  // as a, b, and the sort by position restores b, a.
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.second->source(), b.second->source());
  });
  return entries;
}

// Decodes a present section: every known key read in file order, unknown
// keys ignored, missing keys left at the section's defaults.
template <class Section>
Result<Section> decode_section(std::string_view name, const toml::node& node,
                               const std::vector<Field<Section>>& fields) {
  const auto* table = node.as_table();
  if (!table) {
    return Error(fmt::format("{} for key `{}` at {}", invalid_type(node, "a table"), name,
                             position_text(node.source())));
  }
  // The defaults come from the Section's own construction; a key that does not appear in the file
  // is never touched after this.
  Section section;
  for (const auto& [key, value] : in_file_order(*table)) {
    // A C++17 lambda cannot capture a structured binding by name, so the init-capture gives `key`
    // a reference of its own.
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&wanted = key](const auto& f) { return f.key == wanted; });
    // A misspelt key ends here too: it is passed over, and the member it was meant for keeps its
    // default.
    if (field == fields.end()) continue;
    // The first problem ends the decoding, and the half-filled section is dropped with it.
    if (auto problem = field->read(*value, section)) {
      return Error(fmt::format("{} for key `{}.{}` at {}", *problem, name, key,
                               position_text(value->source())));
    }
  }
  return section;
}

// The table is built once, on the first call, and shared by later ones. A new key needs one entry
// here; the order of the entries has no effect, since decode_section follows the file.
const std::vector<Field<AgentConfig>>& agent_fields() {
  static const std::vector<Field<AgentConfig>> fields = {
      {"id", [](const toml::node& n, AgentConfig& s) { return read_text(n, s.id); }},
      {"log_level", [](const toml::node& n, AgentConfig& s) { return read_text(n, s.log_level); }},
  };
  return fields;
}

// Both texts are optional, so a reader of the config can tell an absent key from an empty one.
const std::vector<Field<ConnectionConfig>>& connection_fields() {
  static const std::vector<Field<ConnectionConfig>> fields = {
      {"websocket_url", [](const toml::node& n,
                           ConnectionConfig& s) { return read_optional_text(n, s.websocket_url); }},
      {"api_key",
       [](const toml::node& n, ConnectionConfig& s) { return read_optional_text(n, s.api_key); }},
      {"idle_timeout_ms",
       [](const toml::node& n, ConnectionConfig& s) {
         return read_idle_timeout(n, s.idle_timeout_ms);
       }},
  };
  return fields;
}

// `url` and `alerts_exchange` are taken as any string; only the prefetch count and the two history
// keys are checked for their content.
const std::vector<Field<RabbitMQConfig>>& rabbitmq_fields() {
  static const std::vector<Field<RabbitMQConfig>> fields = {
      {"url", [](const toml::node& n, RabbitMQConfig& s) { return read_text(n, s.url); }},
      {"alerts_exchange",
       [](const toml::node& n, RabbitMQConfig& s) { return read_text(n, s.alerts_exchange); }},
      {"prefetch_count", [](const toml::node& n,
                            RabbitMQConfig& s) { return read_unsigned(n, s.prefetch_count, U16); }},
      {"history_stream",
       [](const toml::node& n, RabbitMQConfig& s) {
         return read_history_stream(n, s.history_stream);
       }},
      {"history_max_age",
       [](const toml::node& n, RabbitMQConfig& s) { return read_max_age(n, s.history_max_age); }},
  };
  return fields;
}

// `min_tier` accepts any text at this point; Config::min_quality_tier gives it a meaning later.
// `max_alerts` has no limit here beyond its type, unlike `display_lines`.
const std::vector<Field<DisplayConfig>>& display_fields() {
  static const std::vector<Field<DisplayConfig>> fields = {
      {"max_alerts",
       [](const toml::node& n, DisplayConfig& s) { return read_unsigned(n, s.max_alerts, U64); }},
      {"min_tier", [](const toml::node& n, DisplayConfig& s) { return read_text(n, s.min_tier); }},
      {"audio_alerts",
       [](const toml::node& n, DisplayConfig& s) { return read_bool(n, s.audio_alerts); }},
      {"update_interval_ms",
       [](const toml::node& n, DisplayConfig& s) {
         return read_update_interval(n, s.update_interval_ms);
       }},
      {"display_lines", [](const toml::node& n,
                           DisplayConfig& s) { return read_display_lines(n, s.display_lines); }},
      {"display_mode",
       [](const toml::node& n, DisplayConfig& s) { return read_display_mode(n, s.display_mode); }},
      {"always_on_top",
       [](const toml::node& n, DisplayConfig& s) { return read_bool(n, s.always_on_top); }},
      {"record_file",
       [](const toml::node& n, DisplayConfig& s) { return read_optional_text(n, s.record_file); }},
      {"notify", [](const toml::node& n, DisplayConfig& s) { return read_notify(n, s.notify); }},
      {"title", [](const toml::node& n, DisplayConfig& s) { return read_bool(n, s.title); }},
  };
  return fields;
}

// Decodes the parsed document into a Config; the error is the cause text.
Result<Config> decode(const toml::table& root) {
  Config config;
  // An absent [rabbitmq] table gives empty texts and prefetch 0, unlike an
  // empty one, which gives the per-key defaults.
  config.rabbitmq = RabbitMQConfig{};
  // These blanks last only while no [rabbitmq] table is met: decoding one assigns a whole new
  // struct over them.
  config.rabbitmq.alerts_exchange.clear();
  config.rabbitmq.prefetch_count = 0;
  // Presence is tracked apart from the values, because a section that is present but empty decodes
  // to the defaults and could not be told from a missing one.
  bool has_agent = false;
  bool has_display = false;

  // Top-level names other than the four sections match no branch and are ignored, like unknown
  // keys inside a section.
  for (const auto& [name, node] : in_file_order(root)) {
    if (name == "agent") {
      auto section = decode_section(name, *node, agent_fields());
      if (!section) return section.error();
      config.agent = std::move(*section);
      has_agent = true;
    } else if (name == "connection") {
      auto section = decode_section(name, *node, connection_fields());
      if (!section) return section.error();
      config.connection = std::move(*section);
    } else if (name == "rabbitmq") {
      auto section = decode_section(name, *node, rabbitmq_fields());
      if (!section) return section.error();
      config.rabbitmq = std::move(*section);
    } else if (name == "display") {
      auto section = decode_section(name, *node, display_fields());
      if (!section) return section.error();
      config.display = std::move(*section);
      has_display = true;
    }
  }
  if (!has_agent) return Error("missing field `agent` at line 1, column 1");
  if (!has_display) return Error("missing field `display` at line 1, column 1");
  return config;
}

// toml++ reports a syntax error by throwing; the exception stops here and becomes an Error, so
// from_file handles every step's failure the same way.
Result<toml::table> parse_toml(std::string_view text, const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    return Error(fmt::format("{} at {}", error.description(), position_text(error.source())));
  }
}

}  // namespace

// Each step relies on the one before: bytes, UTF-8 check, TOML tree, Config. A failure in the
// first two is reported as "Failed to read config", in the last two as "Failed to parse config",
// both followed by the path and the cause.
Result<Config> Config::from_file(const std::filesystem::path& path) {
  const std::string path_text = path.string();

  auto bytes = read_file(path);
  if (!bytes) return bytes.error().context(fmt::format("Failed to read config: {}", path_text));
  // The condition tests whether an offset was returned, not its value, so a bad byte at offset 0
  // is reported too.
  if (const auto offset = zorvane_types_core::utf8::first_invalid(*bytes)) {
    return Error(fmt::format("invalid UTF-8 at byte offset {}", *offset))
        .context(fmt::format("Failed to read config: {}", path_text));
  }

  // Holds path_text by reference, so it must not leave this function.
  auto parse_failed = [&](Error cause) {
    return std::move(cause).context(fmt::format("Failed to parse config: {}", path_text));
  };
  auto root = parse_toml(*bytes, path_text);
  if (!root) return parse_failed(root.error());
  // The tree in `root` has to live through this call, since the decoder works on pointers into it;
  // the Config it returns holds copies.
  auto config = decode(*root);
  if (!config) return parse_failed(config.error());
  return config;
}

}  // namespace alert_monitor_core::config
