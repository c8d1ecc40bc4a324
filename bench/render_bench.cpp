// Redraw cost of the alert box.
//
// BM_Render draws a full standard-mode frame (every drawn row carries a data
// line and a second line) through TerminalDisplay::render into /dev/null, with
// the real wall clock. BM_WritePrebuilt writes the very same frame bytes with
// one plain write(2): the floor that the system call alone costs, measured in
// the same run. BM_BuildFrame builds the frame without writing it.
// BM_FromEvaluated builds one display row from a decoded evaluated alert.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "alert_monitor_core/config.h"
#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_tui/display.h"
#include "alert_monitor_tui/display_frame.h"

namespace {

using alert_monitor_core::config::Config;
using alert_monitor_core::config::DisplayMode;
using alert_monitor_core::formatter::AlertRow;
using alert_monitor_tui::display::FdOutput;
using alert_monitor_tui::display::TerminalDisplay;
using alert_monitor_tui::display::TerminalOutput;
namespace alerts = zorvane_types_alerts;

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) std::perror("open /dev/null");
  }
  ~DevNull() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class CaptureOutput final : public TerminalOutput {
 public:
  void write(std::string_view bytes) noexcept override { last.assign(bytes); }
  void flush() noexcept override {}
  std::string last;
};

alerts::EvaluatedAlert sample_alert(int i) {
  using std::chrono::seconds;
  alerts::EvaluatedAlert evaluated;
  alerts::EnrichedAlert& e = evaluated.enriched;
  const zorvane_types_core::UtcDateTime now{seconds(1709303400 + i)};
  e.alert.symbol = i % 7 == 0 ? "ABCDEFG" : "NVDA";
  e.alert.timestamp = now;
  e.alert.price = 12.34 + i;
  e.alert.volume = 1'234'567 + 1000 * i;
  e.alert.volume_ratio = 3.7;
  e.alert.data_source = "polygon";
  switch (i % 3) {
    case 0: {
      alerts::HodBreak hod;
      hod.previous_hod = 12.0;
      hod.percent_above_hod = 2.8;
      hod.break_count = 3;
      hod.bar_timestamp = now - seconds(60);
      hod.first_break_ts = now - seconds(300);
      hod.acceleration_ratio = 1.9;
      e.alert.details = hod;
      e.alert.alert_type = alerts::AlertType::HodBreak;
      break;
    }
    case 1: {
      alerts::TopReversal top;
      top.hod = 13.0;
      top.gain_from_recent_low_pct = 14.2;
      top.signals = {"rsi_divergence", "volume_climax", "upper_wick"};
      e.alert.details = top;
      e.alert.alert_type = alerts::AlertType::TopReversal;
      break;
    }
    default: {
      alerts::VolumeAcceleration accel;
      accel.acceleration_ratio = 4.25;
      accel.price_change_pct = 1.5;
      accel.bar_timestamp = now - seconds(30);
      e.alert.details = accel;
      e.alert.alert_type = alerts::AlertType::VolumeAcceleration;
      break;
    }
  }
  e.quality_tier = static_cast<zorvane_types_core::QualityTier>(i % 3);
  e.company_name = "NVIDIA Corporation";
  e.sector = "Technology";
  e.industry = "Semiconductors";
  e.country = "US";
  e.float_shares = 2'400'000'000;
  e.short_percent = 1.2;
  e.market_cap = 2.2e12;
  e.previous_close = 12.0;
  e.reverse_split_date = now - seconds(86400 * 40);
  if (i % 2 == 0) {
    e.has_breaking_news = true;
    e.breaking_news_keywords = std::vector<std::string>{"earnings", "guidance"};
    e.news_headline = "NVIDIA raises full-year guidance after record data-centre revenue";
    e.news_sentiment = 0.8f;
    e.latest_news_ts = now - seconds(120);
  }
  evaluated.recommendation = alerts::TradeRecommendation::Take;
  evaluated.confidence_score = 0.82;
  evaluated.reasoning = {"Strong relative volume", "Fresh high of day", "Positive news"};
  return evaluated;
}

Config frame_config(std::int64_t lines) {
  Config config;
  config.display.display_lines = static_cast<std::uint64_t>(lines);
  config.display.display_mode = DisplayMode::Standard;
  config.display.audio_alerts = false;
  return config;
}

// Fills a display with as many rows as it draws, without writing anything.
void fill(TerminalDisplay& display, std::int64_t lines) {
  for (int i = 0; i < lines; ++i) {
    display.add_alert(alert_monitor_core::formatter::from_evaluated(sample_alert(i)));
  }
}

void BM_Render(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  DevNull dev_null;
  FdOutput out(dev_null.fd());
  FdOutput err(dev_null.fd());
  TerminalDisplay display(frame_config(lines), out, err,
                          alert_monitor_tui::display::system_wall_clock());
  fill(display, lines);

  CaptureOutput capture;
  TerminalDisplay probe(frame_config(lines), capture, capture, nullptr);
  fill(probe, lines);
  probe.render();

  for (auto _ : state) display.render();
  state.counters["bytes_per_frame"] = static_cast<double>(capture.last.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(capture.last.size()));
}
BENCHMARK(BM_Render)->Arg(3)->Arg(50);

void BM_WritePrebuilt(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  CaptureOutput capture;
  TerminalDisplay probe(frame_config(lines), capture, capture, nullptr);
  fill(probe, lines);
  probe.render();
  const std::string frame = capture.last;

  DevNull dev_null;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(dev_null.fd(), frame.data(), frame.size()));
  }
  state.counters["bytes_per_frame"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_WritePrebuilt)->Arg(3)->Arg(50);

void BM_BuildFrame(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  alert_monitor_tui::display::HeldRows rows(static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) {
    rows.push_front(alert_monitor_core::formatter::from_evaluated(sample_alert(i)));
  }
  const alert_monitor_tui::display::FrameLayout layout{static_cast<std::uint64_t>(lines),
                                                       DisplayMode::Standard};
  const auto now = zorvane_types_core::to_local(rows.front().row.timestamp.utc);
  alert_monitor_tui::display::FrameBuilder builder;
  alert_monitor_tui::display::FrameBuffer frame;
  for (auto _ : state) {
    frame.clear();
    builder.append_frame(frame, rows, layout, now);
    benchmark::DoNotOptimize(frame.view().data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_BuildFrame)->Arg(3)->Arg(50);

void BM_FromEvaluated(benchmark::State& state) {
  std::vector<alerts::EvaluatedAlert> corpus;
  for (int i = 0; i < 64; ++i) corpus.push_back(sample_alert(i));
  std::size_t i = 0;
  for (auto _ : state) {
    AlertRow row = alert_monitor_core::formatter::from_evaluated(corpus[i++ % corpus.size()]);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromEvaluated);

}  // namespace
