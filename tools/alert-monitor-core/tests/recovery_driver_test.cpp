// The recovery driver against a scripted source: the steps it calls, the
// pauses it reports, and the flag ending a pause at once.
#include "recovery_driver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alert_monitor_core/shutdown_flag.h"

namespace alert_monitor_core::recovery {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// One answer of the scripted source: the event its step ends with, after
// setting the shutdown flag when `set_flag`.
struct Answer {
  Event event;
  bool set_flag = false;
};

// Answers each step with the next scripted answer and writes down every call
// ("setup", "recreate", "connect", "consume", "paused", "reconnecting").
class ScriptedSource final : public SourceSteps {
 public:
  ScriptedSource(std::vector<Answer> script, events::ShutdownSender flag)
      : script_(std::move(script)), flag_(std::move(flag)) {}

  asio::awaitable<Event> set_up_queue(bool recreate) override {
    co_return answer(recreate ? "recreate" : "setup");
  }
  asio::awaitable<Event> connect() override { co_return answer("connect"); }
  asio::awaitable<Event> consume() override { co_return answer("consume"); }
  void paused(Clock::time_point wake_at) override {
    calls.push_back("paused");
    pause_lengths.push_back(wake_at - Clock::now());
  }
  void reconnecting() override { calls.push_back("reconnecting"); }

  std::vector<std::string> calls;
  // How far ahead of the report each pause's end lay.
  std::vector<Clock::duration> pause_lengths;

 private:
  Event answer(const char* call) {
    calls.push_back(call);
    if (next_ >= script_.size()) {
      // A run longer than its script stops here.
      flag_.send(true);
      return Event::stop_requested();
    }
    const Answer& answer = script_[next_++];
    if (answer.set_flag) flag_.send(true);
    return answer.event;
  }

  std::vector<Answer> script_;
  std::size_t next_ = 0;
  events::ShutdownSender flag_;
};

struct Outcome {
  std::vector<std::string> calls;
  std::vector<Clock::duration> pause_lengths;
  std::optional<Step> last;  // none: the driver had not finished in time
};

// Drives a machine (with a queue when `has_queue`) through `script`, the
// flag set after `flag_after` when given, and gives up after five seconds.
Outcome drive_script(std::vector<Answer> script, bool has_queue, milliseconds reconnect_delay,
                     std::optional<milliseconds> flag_after = std::nullopt,
                     bool flag_at_start = false) {
  asio::io_context context;
  events::ShutdownSender sender(context.get_executor());
  auto watch = std::make_shared<FlagWatch>(context.get_executor(), sender.subscribe());
  if (flag_at_start) sender.send(true);
  FlagWatch::start(watch, context.get_executor());
  ScriptedSource source(std::move(script), sender);
  Recovery machine(RecoverySettings{.reconnect_delay = reconnect_delay, .has_queue = has_queue});

  Outcome outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome.last = co_await drive(machine, flag_at_start, *watch, source);
        watch->stop_watching();
      },
      asio::detached);
  asio::steady_timer flag_timer(context);
  if (flag_after) {
    flag_timer.expires_after(*flag_after);
    flag_timer.async_wait([&](boost::system::error_code) { sender.send(true); });
  }
  context.run_for(std::chrono::seconds(5));
  outcome.calls = std::move(source.calls);
  outcome.pause_lengths = std::move(source.pause_lengths);
  return outcome;
}

using Calls = std::vector<std::string>;

TEST(RecoveryDriver, CarriesOutTheMachinesStepsAndReportsEachPause) {
  struct Case {
    std::string name;
    bool has_queue;
    std::vector<Answer> script;
    Calls expected_calls;
    Action expected_last;
    StopReason expected_reason = StopReason::None;
  };
  const std::vector<Case> cases = {
      {"a lost connection re-creates the queue after the pause",
       true,
       {{Event::set_up_done()},
        {Event::connect_failed(std::nullopt)},
        {Event::set_up_done()},
        {Event::connected()},
        {Event::stop_requested(), true}},
       {"setup", "connect", "paused", "reconnecting", "recreate", "connect", "consume"},
       Action::Stop,
       StopReason::WhileConsuming},
      {"a stream that ends pauses, then connects again",
       false,
       {{Event::connected()},
        {Event::stream_ended()},
        {Event::connected()},
        {Event::stop_requested(), true}},
       {"connect", "consume", "paused", "reconnecting", "connect", "consume"},
       Action::Stop,
       StopReason::WhileConsuming},
      {"a failed first set-up fails the run without a pause",
       true,
       {{Event::set_up_failed(std::nullopt)}},
       {"setup"},
       Action::Fail},
      {"a failed re-creation pauses and tries again",
       true,
       {{Event::set_up_done()},
        {Event::connected()},
        {Event::stream_cancelled()},
        {Event::set_up_failed(404)},
        {Event::set_up_done()},
        {Event::stop_requested(), true}},
       {"setup", "connect", "consume", "paused", "reconnecting", "recreate", "paused",
        "reconnecting", "recreate", "connect"},
       Action::Stop,
       StopReason::Quietly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = drive_script(c.script, c.has_queue, milliseconds(10));
    ASSERT_TRUE(outcome.last.has_value());
    EXPECT_EQ(outcome.calls, c.expected_calls);
    EXPECT_EQ(outcome.last->action, c.expected_last);
    EXPECT_EQ(outcome.last->stop_reason, c.expected_reason);
  }
}

TEST(RecoveryDriver, TheFlagEndsAPauseAtOnceAndStopsBeforeAnyStep) {
  // A pause of a minute, cut short by the flag after 20 ms: the driver is
  // done long before the five seconds the run is given.
  const auto paused = drive_script({{Event::connect_failed(std::nullopt)}}, false,
                                   std::chrono::minutes(1), milliseconds(20));
  ASSERT_TRUE(paused.last.has_value());
  EXPECT_EQ(paused.calls, (Calls{"connect", "paused"}));
  // The screen is told the end of the pause the machine chose.
  ASSERT_EQ(paused.pause_lengths.size(), 1u);
  EXPECT_GT(paused.pause_lengths[0], std::chrono::seconds(59));
  EXPECT_LE(paused.pause_lengths[0], std::chrono::minutes(1));
  EXPECT_EQ(paused.last->action, Action::Stop);
  EXPECT_EQ(paused.last->stop_reason, StopReason::Quietly);

  const auto at_start = drive_script({}, true, milliseconds(10), std::nullopt, true);
  ASSERT_TRUE(at_start.last.has_value());
  EXPECT_TRUE(at_start.calls.empty());
  EXPECT_EQ(at_start.last->stop_reason, StopReason::AtLoopHead);
}

}  // namespace
}  // namespace alert_monitor_core::recovery
