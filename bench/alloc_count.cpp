// Heap allocations per alert on its way from received bytes to the held
// rows, and per frame, counted by a global operator new of this binary.
//
// Each stage is run over the sample generator's corpus after a warm-up pass
// (so that buffers that grow once, like the frame's, have grown), in the
// steady state of a monitor that holds its full max_alerts (1,000) rows:
//   broker  decode   EvaluatedAlert::from_json_bytes of a delivery's body
//           event    the Evaluated event sent over the alert channel and taken
//           row      AlertRow::from_evaluated
//   ws      decode   decode_server_message of an "Alert" text: the row itself
//           event    the Row event sent over the alert channel and taken
//   both    hold     TerminalDisplay::add_alert into a full ring
//           frame    one frame of 10 rows, standard mode, built and written
//                    (per frame, not per alert)
// The bridge's own copies (a delivery's body, exchange and routing key, the
// WebSocket frame buffer) are not in these figures.
//
// Usage: alloc_count [--alerts N]   (default 10000)
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "alert_feed/sample_alerts.h"
#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/config.h"
#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/server_message.h"
#include "alert_monitor_tui/display.h"
#include "server_messages.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace {

// Counted by every replaceable allocating operator new below.
std::size_t allocations = 0;

void* counted_allocation(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++allocations;
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

namespace core = alert_monitor_core;
namespace events = alert_monitor_core::events;
using alert_monitor_tui::display::TerminalDisplay;
using alert_monitor_tui::display::TerminalOutput;

// Keeps the frame's bytes without allocating once it has grown.
class NullOutput final : public TerminalOutput {
 public:
  void write(std::string_view bytes) noexcept override { written += bytes.size(); }
  void flush() noexcept override {}
  std::size_t written = 0;
};

struct Stage {
  const char* name;
  std::size_t count = 0;
  std::size_t allocations = 0;
};

// Runs `step(i)` for i in [0, n) twice: a warm-up pass, then a counted one.
template <class Step>
Stage measure(const char* name, std::size_t n, Step step) {
  for (std::size_t i = 0; i < n; ++i) step(i);
  const std::size_t before = allocations;
  for (std::size_t i = 0; i < n; ++i) step(i);
  return Stage{name, n, allocations - before};
}

core::config::Config display_config() {
  core::config::Config config;
  config.display.display_lines = 10;
  config.display.display_mode = core::config::DisplayMode::Standard;
  config.display.audio_alerts = false;
  return config;
}

void print(const char* path, const std::vector<Stage>& stages) {
  double total = 0;
  std::printf("\n%s path: heap allocations per alert\n", path);
  for (const Stage& stage : stages) {
    const double each = static_cast<double>(stage.allocations) / static_cast<double>(stage.count);
    if (std::strcmp(stage.name, "frame") != 0) total += each;
    std::printf("  %-8s %8.2f%s\n", stage.name, each,
                std::strcmp(stage.name, "frame") == 0 ? "  (per frame)" : "");
  }
  std::printf("  %-8s %8.2f  (bytes to held row)\n", "total", total);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--alerts") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
  }
  alert_feed::SampleAlerts samples(1);
  const std::vector<std::string> bodies = samples.evaluated_alert_corpus(1000);
  std::vector<std::string> texts;
  for (const std::string& body : bodies) {
    auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(body);
    if (!alert) return 1;
    texts.push_back(alert_feed::alert_message(core::formatter::from_evaluated(*alert)));
  }

  boost::asio::io_context io;
  auto channel = events::make_alert_channel(io.get_executor());
  const auto config = display_config();
  NullOutput out;
  TerminalDisplay display(config, out, out, nullptr);

  // The broker path, one stage at a time over the same alerts.
  std::vector<std::optional<zorvane_types_alerts::EvaluatedAlert>> decoded(bodies.size());
  std::vector<core::formatter::AlertRow> rows(bodies.size());
  std::vector<Stage> broker;
  broker.push_back(measure("decode", n, [&](std::size_t i) {
    auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(bodies[i % bodies.size()]);
    decoded[i % bodies.size()] = std::move(*alert);
  }));
  broker.push_back(measure("event", n, [&](std::size_t i) {
    auto& slot = decoded[i % bodies.size()];
    channel.sender.send(events::Evaluated{std::move(*slot)});
    auto event = channel.receiver.try_receive();
    slot = std::move(std::get<events::Evaluated>(*event).alert);
  }));
  // The row takes the decoded alert's texts over, as the event loop does;
  // each step starts from a copy, whose cost is taken out below.
  broker.push_back(measure("row", n, [&](std::size_t i) {
    zorvane_types_alerts::EvaluatedAlert copy(*decoded[i % bodies.size()]);
    rows[i % bodies.size()] = core::formatter::from_evaluated(std::move(copy));
  }));
  broker[2].allocations -= measure("copy", n, [&](std::size_t i) {
                             zorvane_types_alerts::EvaluatedAlert copy(*decoded[i % bodies.size()]);
                           }).allocations;
  broker.push_back(measure("hold", n, [&](std::size_t i) {
    display.add_alert(core::formatter::AlertRow(rows[i % rows.size()]));
  }));
  broker.push_back(measure("frame", n / 10, [&](std::size_t) { display.render(); }));
  // The copy the hold stage starts from is made by the stage itself.
  broker[3].allocations -= measure("copy", n, [&](std::size_t i) {
                             core::formatter::AlertRow copy(rows[i % rows.size()]);
                           }).allocations;

  std::vector<Stage> ws;
  std::vector<std::optional<core::formatter::AlertRow>> received(texts.size());
  ws.push_back(measure("decode", n, [&](std::size_t i) {
    auto message = core::ws_consumer::decode_server_message(texts[i % texts.size()]);
    received[i % texts.size()] = std::move(std::get<core::formatter::AlertRow>(*message));
  }));
  ws.push_back(measure("event", n, [&](std::size_t i) {
    auto& slot = received[i % texts.size()];
    channel.sender.send(events::Row{std::move(*slot)});
    auto event = channel.receiver.try_receive();
    slot = std::move(std::get<events::Row>(*event).row);
  }));
  // Holding a row costs the same whichever source decoded it.
  ws.push_back(broker[3]);
  ws.push_back(broker[4]);

  print("broker", broker);
  print("websocket", ws);
  std::printf("\nbytes written by the frames: %zu\n", out.written);
  return 0;
}
