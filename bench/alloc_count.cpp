// Heap allocations per alert on its way from received bytes to the held
// rows, and per frame, counted by a global operator new of this binary.
//
// Each stage is run over the sample generator's corpus after a warm-up pass
// (so that buffers that grow once, like the frame's, have grown), in the
// steady state of a monitor that holds its full max_alerts (1,000) rows:
//   broker  decode+row  decode_evaluated_alert_view of a delivery's body and
//                       from_evaluated of the view: the row
//           event    the Evaluated event (the row) sent over the alert channel
//                    and taken
//   ws      decode   decode_server_message of an "Alert" text: the row itself
//           event    the Row event sent over the alert channel and taken
//   both    hold     TerminalDisplay::add_alert into a full ring
//           frame    one frame of 10 rows, standard mode, built and written
//                    (per frame, not per alert)
// With --broker URL, one more stage runs the broker path as the monitor
// does, against that broker:
//   broker  receive  the socket to the Evaluated event: the broker library's
//                    I/O thread (a delivery's body, exchange and routing
//                    key, the hand-over, acknowledgements) and the alert
//                    consumer (decoding and the row included), on every
//                    thread
// The stages above run on this thread alone, but every thread's allocations
// are counted. The receive stage includes the consumer's start (queue
// set-up, consume): a few hundred allocations spread over the alerts.
//
// Usage: alloc_count [--alerts N] [--broker URL]   (default 10000 alerts)
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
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
#include "alert_monitor_core/consumer.h"
#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/server_message.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "alert_monitor_tui/display.h"
#include "server_messages.h"
#include "zorvane_common/amqp/channel.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace {

// Counted by every replaceable allocating operator new below, on every
// thread.
std::atomic<std::size_t> allocations{0};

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
  // Counted in the path's total; false for a stage that another one covers.
  bool in_total = true;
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

// The broker path from the socket to the Evaluated event, against the
// broker at `url`: the monitor's consumer runs once to set its queue up,
// `n` bodies are put straight on that queue (not counted), and a second run
// takes them, counted from its start to the n-th event. Nullopt when the
// broker cannot be used.
std::optional<Stage> measure_receive(const std::string& url, const std::vector<std::string>& bodies,
                                     std::size_t n) {
  namespace asio = boost::asio;
  namespace amqp = zorvane_common::amqp;
  using core::consumer::AlertConsumer;
  const std::string exchange = "zorvane.alerts.evaluated";
  const std::string name = "alloc-count-" + std::to_string(getpid());
  const std::string queue = exchange + ".alert-monitor-" + name;
  std::optional<Stage> stage;
  asio::io_context io;
  // One run of the consumer until `events` Evaluated events came (or 30 s
  // passed); true when they all came.
  auto run_until = [&](std::size_t wanted) -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(url, exchange, name, 10);
    if (!created) co_return false;
    auto channel = events::make_alert_channel(executor);
    events::ShutdownSender shutdown(executor);
    bool ended = false;
    asio::co_spawn(executor, created->run(std::move(channel.sender), shutdown.subscribe()),
                   [&](std::exception_ptr, auto) { ended = true; });
    std::size_t seen = 0;
    bool connected = false;
    asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!connected || seen < wanted) && std::chrono::steady_clock::now() < deadline) {
      while (auto event = channel.receiver.try_receive()) {
        if (std::holds_alternative<events::Connected>(*event)) connected = true;
        if (std::holds_alternative<events::Evaluated>(*event)) ++seen;
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    shutdown.send(true);
    while (!ended) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return connected&& seen >= wanted;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await run_until(0)) co_return;
        auto connection = co_await amqp::Connection::open(url);
        if (!connection) co_return;
        auto channel = co_await connection->create_channel();
        if (!channel) co_return;
        for (std::size_t i = 0; i < n; ++i) {
          if (!co_await channel->basic_publish("", queue, bodies[i % bodies.size()])) co_return;
        }
        const std::size_t before = allocations.load();
        const bool all = co_await run_until(n);
        const std::size_t counted = allocations.load() - before;
        co_await channel->queue_delete(queue, {});
        co_await channel->queue_delete(queue + ".dlq", {});
        if (all) stage = Stage{"receive", n, counted};
      },
      // The consumer's binding maintenance runs until its context stops.
      [&](std::exception_ptr) { io.stop(); });
  io.run();
  return stage;
}

void print(const char* path, const std::vector<Stage>& stages) {
  double total = 0;
  std::printf("\n%s path: heap allocations per alert\n", path);
  for (const Stage& stage : stages) {
    const double each = static_cast<double>(stage.allocations) / static_cast<double>(stage.count);
    const bool frame = std::strcmp(stage.name, "frame") == 0;
    if (!frame && stage.in_total) total += each;
    std::printf("  %-10s %8.2f%s\n", stage.name, each,
                frame             ? "  (per frame)"
                : !stage.in_total ? "  (in receive)"
                                  : "");
  }
  std::printf("  %-10s %8.2f  (bytes to held row)\n", "total", total);
}

}  // namespace

int main(int argc, char** argv) {
  // The consumer's log lines would mix with the figures.
  spdlog::set_level(spdlog::level::off);
  std::size_t n = 10000;
  std::string broker_url;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--alerts") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--broker") == 0) broker_url = argv[i + 1];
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

  // The broker path, one stage at a time over the same alerts: the alert is
  // decoded as views and its row built while the parse lives, as the
  // consumer does, then the row travels to the event loop.
  std::vector<core::formatter::AlertRow> rows(bodies.size());
  std::vector<Stage> broker;
  broker.push_back(measure("decode+row", n, [&](std::size_t i) {
    auto& row = rows[i % bodies.size()];
    const auto decoded = zorvane_types_alerts::decode_evaluated_alert_view(
        bodies[i % bodies.size()], [&](const zorvane_types_alerts::EvaluatedAlertView& alert) {
          row = core::formatter::from_evaluated(alert);
        });
    if (!decoded) std::abort();
  }));
  broker.push_back(measure("event", n, [&](std::size_t i) {
    auto& slot = rows[i % bodies.size()];
    channel.sender.send(events::Evaluated{std::move(slot)});
    auto event = channel.receiver.try_receive();
    slot = std::move(std::get<events::Evaluated>(*event).row);
  }));
  broker.push_back(measure("hold", n, [&](std::size_t i) {
    display.add_alert(core::formatter::AlertRow(rows[i % rows.size()]));
  }));
  broker.push_back(measure("frame", n / 10, [&](std::size_t) { display.render(); }));
  // The copy the hold stage starts from is made by the stage itself.
  broker[2].allocations -= measure("copy", n, [&](std::size_t i) {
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
  ws.push_back(broker[2]);
  ws.push_back(broker[3]);

  if (!broker_url.empty()) {
    auto receive = measure_receive(broker_url, bodies, n);
    if (!receive) {
      std::fprintf(stderr, "alloc_count: the broker at --broker could not be used\n");
      return 1;
    }
    // Decoding and the event are part of the receive stage.
    broker[0].in_total = broker[1].in_total = false;
    broker.push_back(*receive);
  }
  print("broker", broker);
  print("websocket", ws);
  std::printf("\nbytes written by the frames: %zu\n", out.written);
  return 0;
}
