#include "alert_monitor_tui/event_loop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/wake_signal.h"
#include "alert_monitor_tui/refresh_ticker.h"

namespace {

namespace asio = boost::asio;
namespace events = alert_monitor_core::events;
namespace display = alert_monitor_tui::display;
using namespace alert_monitor_tui::event_loop;
using namespace alert_monitor_tui::keys;
using namespace std::chrono_literals;
using alert_monitor_core::formatter::AlertRow;
using alert_monitor_core::formatter::from_evaluated;

// What a fake source waits on: notify() makes the next wait return.
using alert_monitor_core::Wakeup;

// Ticks handed out from a counter; `endless` makes one always due.
class FakeTicks final : public TickSource {
 public:
  explicit FakeTicks(asio::any_io_executor executor) : wakeup_(executor) {}
  void add(int count) {
    due_ += count;
    wakeup_.notify();
  }
  bool endless = false;

  bool try_take_tick() override {
    if (endless) return true;
    if (due_ == 0) return false;
    --due_;
    return true;
  }
  asio::awaitable<void> tick_ready() override {
    while (!endless && due_ == 0) co_await wakeup_.wait();
  }

 private:
  int due_ = 0;
  Wakeup wakeup_;
};

class FakeKeys final : public KeySource {
 public:
  explicit FakeKeys(asio::any_io_executor executor) : wakeup_(executor) {}
  void add(KeyEvent key) {
    keys_.push_back(key);
    wakeup_.notify();
  }
  std::size_t waiting() const { return keys_.size(); }

  std::optional<KeyEvent> try_take_key() override {
    if (keys_.empty()) return std::nullopt;
    const KeyEvent key = keys_.front();
    keys_.pop_front();
    return key;
  }
  asio::awaitable<void> key_ready() override {
    while (keys_.empty()) co_await wakeup_.wait();
  }

 private:
  std::deque<KeyEvent> keys_;
  Wakeup wakeup_;
};

// Records what the loop asks of the display.
class RecordingDisplay final : public Display {
 public:
  std::vector<std::string> calls;
  int renders = 0;
  std::function<void()> on_render;

  std::function<void(const std::string&)> on_add;
  std::function<void()> on_end_batch;
  // The display's answer to a key; without it, the default one.
  std::function<alert_monitor_tui::view::Outcome(const KeyEvent&)> on_key;

  alert_monitor_tui::view::Outcome handle_key(const KeyEvent& key) override {
    return on_key ? on_key(key) : Display::handle_key(key);
  }

  void add_alert(AlertRow row) override {
    const std::string symbol(row.symbol);
    calls.push_back("add " + symbol);
    if (on_add) on_add(symbol);
  }
  void update_news_context(std::string_view symbol, std::string_view headline,
                           std::optional<std::string_view> latest_news_ts,
                           std::span<const std::string> keywords,
                           std::optional<float> news_sentiment) override {
    calls.push_back(fmt::format("news {}|{}|{}|{}|{}", symbol, headline,
                                latest_news_ts.value_or("-"), fmt::join(keywords, ","),
                                news_sentiment ? fmt::format("{}", *news_sentiment) : "-"));
  }
  void render() override {
    ++renders;
    if (on_render) on_render();
  }
  void set_connection(display::ConnectionStatus status) override {
    using State = display::ConnectionStatus::State;
    switch (status.state) {
      case State::Connected:
        calls.push_back("connected");
        break;
      case State::Connecting:
        calls.push_back("connecting " + status.detail);
        break;
      case State::Disconnected:
        calls.push_back(
            fmt::format("disconnected {}|{}", status.detail, status.retry_at ? "retry" : "-"));
        break;
      case State::CatchingUp:
        calls.push_back("catching up");
        break;
    }
  }
  void begin_batch() override {
    EXPECT_FALSE(in_batch) << "batches do not nest";
    in_batch = true;
    calls_before_batch = calls.size();
  }
  void end_batch() override {
    EXPECT_TRUE(in_batch);
    in_batch = false;
    batch_sizes.push_back(calls.size() - calls_before_batch);
    if (on_end_batch) on_end_batch();
  }

  bool in_batch = false;
  std::size_t calls_before_batch = 0;
  std::vector<std::size_t> batch_sizes;
};

events::AlertEvent row_event(const std::string& symbol) {
  AlertRow row;
  row.symbol = symbol;
  row.own_texts();
  return events::Row{std::move(row)};
}

KeyEvent press(char32_t c, std::uint8_t modifiers = NoModifiers, KeyKind kind = KeyKind::Press) {
  return {KeyCode::Char, c, modifiers, kind};
}

// One loop with fakes around it, run on a single-threaded context.
struct Harness {
  asio::io_context context;
  events::AlertChannel channel = events::make_alert_channel(context.get_executor());
  std::optional<events::AlertSender> sender{channel.sender};
  events::ShutdownSender shutdown{context.get_executor()};
  events::ShutdownReceiver flag = shutdown.subscribe();
  FakeTicks ticks{context.get_executor()};
  FakeKeys keys{context.get_executor()};
  RecordingDisplay display;
  // A fixed seed: every run polls in the same order.
  PollRandom random{12345};

  Harness() { channel.sender = events::AlertSender{}; }  // `sender` is the only one

  void close_channel() { sender.reset(); }

  // Runs the loop to its end; fails the test after a generous deadline.
  LoopEnd run(TickSource* tick_source = nullptr, FramePacing pacing = {}) {
    std::optional<LoopEnd> end;
    std::exception_ptr failure;
    TickSource& tick_source_ref = tick_source ? *tick_source : ticks;
    asio::co_spawn(context,
                   run_event_loop(tick_source_ref, channel.receiver, keys, display, shutdown,
                                  random, std::move(pacing)),
                   [&](std::exception_ptr error, LoopEnd result) {
                     failure = error;
                     if (!error) end = result;
                     context.stop();
                   });
    context.run_for(30s);
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(end.has_value()) << "the loop did not end before the deadline";
    return end.value_or(LoopEnd::ChannelClosed);
  }
};

TEST(EventLoop, QuitKeysEndTheLoopAndSetTheFlag) {
  const struct {
    const char* name;
    std::vector<KeyEvent> keys;
    std::optional<LoopEnd> end;  // nullopt: the loop goes on until the channel closes
  } cases[] = {
      {"q", {press('q')}, LoopEnd::QuitKey},
      {"Q", {press('Q', Shift)}, LoopEnd::QuitKey},
      {"Alt+q", {press('q', Alt)}, LoopEnd::QuitKey},
      {"Escape", {{KeyCode::Escape, 0, NoModifiers, KeyKind::Press}}, LoopEnd::QuitKey},
      {"Control+c", {press('c', Control)}, LoopEnd::QuitKey},
      {"ignored keys, then q",
       {press('c'), press('x'), press('C', Control | Shift), press('q')},
       LoopEnd::QuitKey},
      {"c alone", {press('c')}, std::nullopt},
      {"Control+Shift+C", {press('C', Control | Shift)}, std::nullopt},
      {"repeat and release of q",
       {press('q', NoModifiers, KeyKind::Repeat), press('q', NoModifiers, KeyKind::Release)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& key : c.keys) h.keys.add(key);
    if (!c.end) {
      // Close the channel once every key has been read.
      h.display.on_render = [&] {
        if (h.keys.waiting() == 0) h.close_channel();
      };
      h.ticks.endless = true;
    }
    const LoopEnd end = h.run();
    EXPECT_EQ(end, c.end.value_or(LoopEnd::ChannelClosed));
    EXPECT_EQ(h.flag.get(), c.end.has_value());
    EXPECT_EQ(h.keys.waiting(), 0u) << "a quit key is the last key read";
  }
}

// The display's view decides what a key does: here the first Escape only
// returns a paused box to live, the second quits.
TEST(EventLoop, TheDisplaysViewDecidesWhichKeyQuits) {
  using alert_monitor_tui::view::Outcome;
  Harness h;
  const KeyEvent escape{KeyCode::Escape, 0, NoModifiers, KeyKind::Press};
  for (const auto& key : {press(' '), escape, escape, press('x')}) h.keys.add(key);
  std::vector<KeyEvent> seen;
  h.display.on_key = [&](const KeyEvent& key) {
    seen.push_back(key);
    return seen.size() == 3 ? Outcome::Quit : Outcome::Redraw;
  };
  EXPECT_EQ(h.run(), LoopEnd::QuitKey);
  EXPECT_TRUE(h.flag.get());
  EXPECT_EQ(seen, (std::vector<KeyEvent>{press(' '), escape, escape}));
  EXPECT_EQ(h.keys.waiting(), 1u) << "nothing is read after the quitting key";
}

TEST(EventLoop, ClosedChannelEndsTheLoopAfterItsEventsWithoutTheFlag) {
  Harness h;
  h.sender->send(row_event("AAA"));
  h.sender->send(events::Connected{});
  h.sender->send(row_event("BBB"));
  h.sender->send(events::Error{"ignored"});
  h.sender->send(events::Disconnected{});
  h.close_channel();
  EXPECT_EQ(h.run(), LoopEnd::ChannelClosed);
  EXPECT_EQ(h.display.calls,
            (std::vector<std::string>{"add AAA", "connected", "add BBB", "disconnected |-"}));
  EXPECT_FALSE(h.flag.get());
}

TEST(EventLoop, EventsAndKeysArrivingWhileTheLoopWaitsAreHandled) {
  Harness h;
  std::thread producer([sender = *h.sender] {
    for (int i = 0; i < 50; ++i) {
      sender.send(row_event(std::to_string(i)));
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  h.close_channel();  // the producer's copy remains until it is done
  const LoopEnd end = h.run();
  producer.join();
  EXPECT_EQ(end, LoopEnd::ChannelClosed);
  ASSERT_EQ(h.display.calls.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.display.calls[i], "add " + std::to_string(i));

  // A key that arrives during a wait ends it too.
  Harness k;
  asio::steady_timer later(k.context, 5ms);
  later.async_wait([&](auto) { k.keys.add(press('q')); });
  EXPECT_EQ(k.run(), LoopEnd::QuitKey);
  EXPECT_TRUE(k.flag.get());
}

// Events already queued are applied together, in order, in batches of at
// most MAX_ALERT_BATCH, so a burst costs one redraw per batch.
TEST(EventLoop, QueuedEventsAreAppliedInBoundedBatches) {
  Harness h;
  const std::size_t total = 2 * MAX_ALERT_BATCH + 3;
  for (std::size_t i = 0; i < total; ++i) h.sender->send(row_event(std::to_string(i)));
  h.close_channel();
  EXPECT_EQ(h.run(), LoopEnd::ChannelClosed);
  ASSERT_EQ(h.display.calls.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(h.display.calls[i], "add " + std::to_string(i));
  EXPECT_EQ(h.display.batch_sizes, (std::vector<std::size_t>{MAX_ALERT_BATCH, MAX_ALERT_BATCH, 3}));
}

TEST(EventLoop, EveryDueTickIsRendered) {
  Harness h;
  h.ticks.add(5);
  h.display.on_render = [&] {
    if (h.display.renders == 5) h.close_channel();
  };
  EXPECT_EQ(h.run(), LoopEnd::ChannelClosed);
  EXPECT_EQ(h.display.renders, 5);
}

TEST(EventLoop, FirstTickOfTheRefreshTickerIsImmediate) {
  Harness h;
  RefreshTicker ticker(h.context.get_executor(), std::chrono::hours(1));
  h.display.on_render = [&] { h.close_channel(); };
  EXPECT_EQ(h.run(&ticker), LoopEnd::ChannelClosed);
  EXPECT_EQ(h.display.renders, 1);
}

// With ticks always due, a loop that preferred the ticker would never reach
// the alerts; the random order reaches both.
TEST(EventLoop, NoSourceStarvesAnother) {
  Harness h;
  h.ticks.endless = true;
  // Twenty batches: the loop reaches the end of the channel without a tick
  // only if the alerts win twenty-one draws in a row.
  const std::size_t total = 20 * MAX_ALERT_BATCH;
  for (std::size_t i = 0; i < total; ++i) h.sender->send(row_event("X"));
  h.close_channel();
  h.keys.add(press('x'));
  EXPECT_EQ(h.run(), LoopEnd::ChannelClosed);
  EXPECT_EQ(h.display.calls.size(), total);
  EXPECT_GT(h.display.renders, 0);
  EXPECT_EQ(h.keys.waiting(), 0u);
}

// While alerts stream the display's batch stays open, and its frame is drawn
// once the interval since the last frame has passed, with every alert that
// arrived meanwhile; an alert on a quiet feed is drawn at once. The clock is fake: only the loop's
// order of operations is checked, never real time.
TEST(EventLoop, FramesArePacedWhileAlertsStream) {
  Harness h;
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  const auto start = now;
  std::vector<std::chrono::hours> frames;  // since `start`, one per ended batch
  h.display.on_end_batch = [&] {
    frames.push_back(std::chrono::duration_cast<std::chrono::hours>(now - start));
    if (frames.size() == 1) h.sender->send(row_event("B"));  // just after a frame
  };
  // Wakes the waiting loop with an ignored key after the clock has moved.
  auto later = [&](std::function<void()> step) {
    asio::post(h.context, [&h, &now, step] {
      now += 1h;
      step();
      h.keys.add(press('x'));
    });
  };
  h.display.on_add = [&](const std::string& symbol) {
    if (symbol == "B") later([&] { h.sender->send(row_event("C")); });
    if (symbol == "C") later([&] { h.close_channel(); });
  };
  h.sender->send(row_event("A"));
  EXPECT_EQ(h.run(nullptr, FramePacing{1h, [&] { return now; }}), LoopEnd::ChannelClosed);

  EXPECT_EQ(h.display.calls, (std::vector<std::string>{"add A", "add B", "add C"}));
  // A was drawn at once; B waited for the interval to pass, and C, which
  // arrived while B's frame was held, is in that same frame.
  EXPECT_EQ(frames, (std::vector<std::chrono::hours>{0h, 1h}));
  EXPECT_EQ(h.display.batch_sizes, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(h.display.in_batch) << "the held frame is drawn before the loop ends";
}

// A refresh tick on a quiet feed only redraws the clock: an alert right after
// it is drawn at once, not held for an interval.
TEST(EventLoop, AnAlertRightAfterARefreshTickIsDrawnAtOnce) {
  Harness h;
  const auto now = std::chrono::steady_clock::time_point{} + 1000h;
  h.ticks.add(1);
  h.display.on_render = [&] {
    if (h.display.renders != 1) return;
    h.sender->send(row_event("A"));
    // Ends the loop soon after, with a key to wake it.
    asio::post(h.context, [&h] {
      h.close_channel();
      h.keys.add(press('x'));
    });
  };
  std::optional<bool> closed_before_frame;
  h.display.on_end_batch = [&] { closed_before_frame = !h.sender.has_value(); };
  EXPECT_EQ(h.run(nullptr, FramePacing{1h, [&] { return now; }}), LoopEnd::ChannelClosed);
  EXPECT_EQ(closed_before_frame, false) << "A's frame waited for the end of the loop";
}

// With a slower streaming interval, a steady stream is drawn at that pace,
// and a pause of the quiet gap ends a held frame's wait sooner. Here the
// interval is 1h, the streaming interval 3h and the quiet gap 2h; each step
// moves the fake clock by 1h.
TEST(EventLoop, AStreamIsDrawnAtTheStreamingPaceAndAPauseEndsTheWait) {
  Harness h;
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  const auto start = now;
  std::vector<std::chrono::hours> frames;
  auto later = [&](std::function<void()> step) {
    asio::post(h.context, [&h, &now, step] {
      now += 1h;
      step();
      h.keys.add(press('x'));
    });
  };
  h.display.on_end_batch = [&] {
    frames.push_back(std::chrono::duration_cast<std::chrono::hours>(now - start));
    if (frames.size() == 1) h.sender->send(row_event("B"));
    if (frames.size() == 2) h.sender->send(row_event("F"));
    if (frames.size() == 3) later([&] { h.close_channel(); });
  };
  // One alert an hour: a stream.
  h.display.on_add = [&](const std::string& symbol) {
    if (symbol == "B") later([&] { h.sender->send(row_event("C")); });
    if (symbol == "C") later([&] { h.sender->send(row_event("D")); });
    if (symbol == "D") later([&] { h.sender->send(row_event("E")); });
    // Then nothing for two steps: a pause.
    if (symbol == "F") later([&] { later([] {}); });
  };
  h.sender->send(row_event("A"));
  EXPECT_EQ(h.run(nullptr, FramePacing{1h, [&] { return now; }, 3h, 2h}), LoopEnd::ChannelClosed);

  EXPECT_EQ(h.display.calls,
            (std::vector<std::string>{"add A", "add B", "add C", "add D", "add E", "add F"}));
  // A at once; B to E, one an hour, in the frame at the streaming deadline
  // (3h, not 1h); F, after which nothing came, once the quiet gap had passed
  // (5h, before its streaming deadline of 6h).
  EXPECT_EQ(frames, (std::vector<std::chrono::hours>{0h, 3h, 5h}));
  EXPECT_EQ(h.display.batch_sizes, (std::vector<std::size_t>{1, 4, 1}));
}

TEST(RefreshTicker, CoalescesTheTicksMissedDuringAStall) {
  asio::io_context context;
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  RefreshTicker ticker(context.get_executor(), 500ms, [&] { return now; });
  EXPECT_TRUE(ticker.try_take_tick()) << "the first tick is due at once";
  EXPECT_FALSE(ticker.try_take_tick());
  now += 499ms;
  EXPECT_FALSE(ticker.try_take_tick());
  now += 1ms;
  EXPECT_TRUE(ticker.try_take_tick());
  now += 60'250ms;  // a stall: 120 ticks fell due meanwhile
  int caught_up = 0;
  while (ticker.try_take_tick()) ++caught_up;
  EXPECT_EQ(caught_up, 1) << "one redraw, not one per missed tick";
  EXPECT_EQ(ticker.ticks_taken(), 3u);
  // The phase is kept: the next tick is due on the old grid.
  now += 249ms;
  EXPECT_FALSE(ticker.try_take_tick());
  now += 1ms;
  EXPECT_TRUE(ticker.try_take_tick());

  // An absurd period never overflows the clock.
  RefreshTicker slow(context.get_executor(), std::chrono::milliseconds::max(), [&] { return now; });
  EXPECT_TRUE(slow.try_take_tick());
  now += 24h;
  EXPECT_FALSE(slow.try_take_tick());
}

events::AlertEvent news_event(bool breaking,
                              std::vector<zorvane_types_news::NewsContextArticle> articles,
                              std::optional<float> sentiment) {
  zorvane_types_news::NewsContext news;
  news.symbol = "ACME";
  news.has_breaking_news = breaking;
  news.articles = std::move(articles);
  news.keywords = {"fda", "approval"};
  news.news_sentiment = sentiment;
  return events::News{std::move(news)};
}

TEST(ApplyEvent, EachEventKindReachesTheDisplayAsSpecified) {
  using namespace std::chrono;
  zorvane_types_news::NewsContextArticle first;
  first.headline = "ACME wins approval";
  first.article_time = sys_days{year{2024} / March / 1} + 14h + 30min + 5s + 250ms;
  zorvane_types_news::NewsContextArticle second;
  second.headline = "second headline is not used";
  zorvane_types_news::NewsContextArticle whole_second;
  whole_second.headline = "on the second";
  whole_second.article_time = sys_days{year{2024} / March / 1} + 9h;

  zorvane_types_alerts::EvaluatedAlert evaluated;
  evaluated.enriched.alert.symbol = "EVAL";

  const struct {
    const char* name;
    events::AlertEvent event;
    std::vector<std::string> calls;
  } cases[] = {
      {"row", row_event("ROW"), {"add ROW"}},
      {"evaluated alert becomes a row", events::Evaluated{from_evaluated(evaluated)}, {"add EVAL"}},
      {"news without breaking news", news_event(false, {first}, 0.5f), {}},
      {"breaking news without articles",
       news_event(true, {}, std::nullopt),
       {"news ACME|Breaking news available|-|fda,approval|-"}},
      {"breaking news takes the first article",
       news_event(true, {first, second}, -0.25f),
       {"news ACME|ACME wins approval|2024-03-01T14:30:05.250+00:00|fda,approval|-0.25"}},
      {"whole seconds have no fraction",
       news_event(true, {whole_second}, 0.0f),
       {"news ACME|on the second|2024-03-01T09:00:00+00:00|fda,approval|0"}},
      {"connected", events::Connected{}, {"connected"}},
      {"disconnected", events::Disconnected{}, {"disconnected |-"}},
      {"disconnected with a reason and a retry time",
       events::Disconnected{"401 Unauthorized", std::chrono::steady_clock::now()},
       {"disconnected 401 Unauthorized|retry"}},
      {"connecting", events::Connecting{"10.0.0.2:5672"}, {"connecting 10.0.0.2:5672"}},
      {"error", events::Error{"boom"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDisplay display;
    events::AlertEvent event = c.event;
    apply_event(std::move(event), display);
    EXPECT_EQ(display.calls, c.calls);
    EXPECT_EQ(display.renders, 0);
  }
}

}  // namespace
