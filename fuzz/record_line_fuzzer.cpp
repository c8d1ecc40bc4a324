// The recording line reader of alert-feed, on any line and on the lines the
// monitor's recorder writes:
//  - any line is read or refused with a reason, never more;
//  - the line written for any body reads back: same source, and the body
//    itself, or (for a JSON object) its compact form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "alert_monitor_core/record_line.h"
#include "fuzz_checks.h"
#include "recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (!alert_feed::parse_record_line(whole, error)) fuzz::check(!error.empty());

  const auto origin = in.byte() % 2 == 0 ? alert_monitor_core::MessageOrigin::Amqp
                                         : alert_monitor_core::MessageOrigin::WebSocket;
  const auto millis = static_cast<std::int64_t>(in.value<std::uint32_t>()) * 1000;
  const std::string_view body = in.rest();
  std::string line = alert_monitor_core::recording::record_line(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)), origin, body);
  fuzz::check(!line.empty() && line.back() == '\n');
  line.pop_back();
  fuzz::check(line.find('\n') == std::string::npos);
  error.clear();
  const auto read = alert_feed::parse_record_line(line, error);
  fuzz::check(read.has_value());
  fuzz::check(read->origin == origin);
  if (fuzz::is_valid_utf8(body) && read->body != body) {
    // Only an object is rewritten (white space between its tokens removed),
    // and never made longer.
    fuzz::check(read->body.starts_with('{') && read->body.size() <= body.size());
  }
  return 0;
}
