// The command-line parser on any arguments (NUL-separated in the input):
// it returns options or an exit request with status 0 or 2 and never shows
// the values of API_KEY or RABBITMQ_URL, which the environment holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "alert_monitor_tui/args.h"
#include "fuzz_checks.h"

namespace {

constexpr std::string_view KEY_SECRET = "k3y-S3CR3T";
constexpr std::string_view PASSWORD_SECRET = "pa55-S3CR3T";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> arguments;
  while (!in.empty() && arguments.size() < 32) arguments.emplace_back(in.text());
  alert_monitor_tui::Environment env{
      {"API_KEY", std::string(KEY_SECRET)},
      {"RABBITMQ_URL", "amqp://guest:" + std::string(PASSWORD_SECRET) + "@127.0.0.1/"},
      {"ZORVANE_CONFIG", "alert-monitor.toml"},
  };

  const auto parsed = alert_monitor_tui::parse_args(arguments, env);
  if (const auto* exit = std::get_if<alert_monitor_tui::ExitRequest>(&parsed)) {
    fuzz::check(exit->status == 0 || exit->status == 2);
    bool echoed = false;  // an argument that holds the secret text may be quoted
    for (const auto& argument : arguments) {
      echoed = echoed || argument.find("S3CR3T") != std::string::npos;
    }
    if (!echoed) {
      fuzz::check(exit->text.find(KEY_SECRET) == std::string::npos);
      fuzz::check(exit->text.find(PASSWORD_SECRET) == std::string::npos);
    }
  }
  return 0;
}
