/*
 * Formats an error chain as text: the front entry after "Error: ", then the rest, if any, under
 * "Caused by:".
 */
#include "alert_monitor_tui/error_report.h"

#include <fmt/format.h>

#include <string_view>

#include "alert_monitor_core/text_escape.h"

namespace alert_monitor_tui {

namespace {

// `text` after `first_prefix`, its further lines after `indent`, each line
// escaped (text_escape::append_for_error_report).
void append_indented(std::string& out, std::string_view first_prefix, std::string_view indent,
                     std::string_view text) {
  out += first_prefix;
  alert_monitor_core::text_escape::append_for_error_report(out, text, indent);
  out += '\n';
}

}  // namespace

std::string error_report(const alert_monitor_core::Error& error) {
  const auto& chain = error.chain();
  std::string report;
  // Precondition: the chain has at least one entry.
  append_indented(report, "Error: ", "", chain.front());
  if (chain.size() == 2) {
    report += "\nCaused by:\n";
    append_indented(report, "    ", "    ", chain[1]);
  } else if (chain.size() > 2) {
    report += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // chain[1] gets number 0; "    0: " takes seven columns, as many as the indent, so a cause's
      // further lines line up under its first.
      append_indented(report, fmt::format("{:>5}: ", i - 1), "       ", chain[i]);
    }
  }
  return report;
}

}  // namespace alert_monitor_tui
