// Recovery driven through every fault of both sources with a fake clock: each
// case is a run written as the events that happen and the steps expected.
#include "alert_monitor_core/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace alert_monitor_core::recovery {
namespace {

using std::chrono::milliseconds;

// A step in short form: "setup", "recreate", "connect", "consume",
// "wait@T" (T in ms of the fake clock), "stop:head", "stop:consuming",
// "stop:quiet", "fail"; "~" in front when the pause ran out just before.
std::string describe(const Step& step, Clock::time_point epoch) {
  // The prefix is fixed first so that it goes in front of whichever step follows, as in
  // "~recreate" or "~stop:head".
  std::string text = step.after_pause ? "~" : "";
  switch (step.action) {
    case Action::SetUpQueue:
      return text + (step.recreate ? "recreate" : "setup");
    case Action::Connect:
      return text + "connect";
    case Action::Consume:
      return text + "consume";
    case Action::Wait:
      // The wake-up time is written as an absolute time on the fake clock, not as the length of
      // the pause: a failure at 100 with a pause of 250 reads "wait@350".
      return text + "wait@" +
             std::to_string(std::chrono::duration_cast<milliseconds>(step.wake_at - epoch).count());
    case Action::Fail:
      return text + "fail";
    case Action::Stop:
      // Each branch here returns, so control does not fall out of the outer case. Reasons other
      // than the two named, StopReason::None included, read as "stop:quiet", so the text cannot
      // tell those apart.
      switch (step.stop_reason) {
        case StopReason::AtLoopHead:
          return text + "stop:head";
        case StopReason::WhileConsuming:
          return text + "stop:consuming";
        default:
          return text + "stop:quiet";
      }
  }
  // Reached only when the action matches none of the cases above. The "?" equals no expected text
  // in the table, so such a step fails the test.
  return "?";
}

// One event of a run, together with the step the machine must answer it with, written in the short
// form of describe().
struct At {
  // Counted from the start of the run, not from the event before. A pause that begins at 100 and
  // lasts 250 is therefore followed by an event at 350.
  int ms;  // fake clock when the event happens
  Event event;
  const char* expected;
};

// One whole run: the inputs for building and starting the machine, the step that start() must
// return, and then the events in the order they are fed in.
struct Case {
  const char* name;
  bool has_queue;
  bool flag_at_start;
  // The answer to start(), before any event. For a run with an empty list of events this is the
  // only step checked.
  const char* first;
  std::vector<At> run;
};

// Stands for a failure that came without a reply code. In the table it leads to a new set-up when
// there is a queue, unlike code 406, after which the queue is kept.
const std::optional<int> NO_REPLY_CODE;

// With a queue, the cause of the failure decides what follows the pause. A cancelled consumer, a
// forced connection, a not-found or access-refused reply and a missing code all lead to
// "recreate". A 406 or a clean end of the stream leads straight to "connect". A failed re-creation
// keeps the set-up pending whatever its code, as the 403 case shows. Without a queue the next
// attempt is "connect" in each case.
std::vector<Case> cases() {
  using E = Event;
  // The "wait@" figures follow two delays. A stream that breaks while consuming waits 250: failing
  // at 100 gives "wait@350". A failed connect or re-creation waits the full 5000: failing at 261
  // gives "wait@5261". A successful connection brings the short delay back, so a stream that ends
  // at 20000 gives "wait@20250". An early timer does not move the wake-up time: at 1000 and at
  // 4999 the answer is still "wait@5000".
  return {
      // The broker source.
      {"first set-up, connect, consume, quit",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {1, E::connected(), "consume"},
        {9, E::stop_requested(), "stop:consuming"}}},
      {"flag already set at start", true, true, "stop:head", {}},
      {"first set-up fails: the run ends",
       true,
       false,
       "setup",
       {{0, E::set_up_failed(406), "fail"}}},
      {"quit during the first set-up",
       true,
       false,
       "setup",
       {{0, E::stop_requested(), "stop:quiet"}}},
      {"broker restart: connection forced, then queue re-created",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {100, E::stream_failed(REPLY_CONNECTION_FORCED), "wait@350"},
        {350, E::delay_elapsed(false), "~recreate"},
        {351, E::set_up_done(), "connect"},
        {352, E::connected(), "consume"}}},
      {"broker restart while away: consume finds no queue",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {10, E::stream_failed(406), "wait@260"},
        {260, E::delay_elapsed(false), "~connect"},
        {261, E::connect_failed(REPLY_NOT_FOUND), "wait@5261"},
        {5261, E::delay_elapsed(false), "~recreate"},
        {5262, E::set_up_done(), "connect"}}},
      {"queue deleted: the broker cancels the consumer",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {50, E::stream_cancelled(), "wait@300"},
        {300, E::delay_elapsed(false), "~recreate"},
        {310, E::set_up_done(), "connect"}}},
      {"channel closed by a refusal keeps the queue",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {20, E::stream_failed(406), "wait@270"},
        {270, E::delay_elapsed(false), "~connect"}}},
      {"stream ends cleanly: consume again, queue kept",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {20, E::stream_ended(), "wait@270"},
        {270, E::delay_elapsed(false), "~connect"}}},
      {"connection lost without a code: set up again",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {30, E::stream_failed(NO_REPLY_CODE), "wait@280"},
        {280, E::delay_elapsed(false), "~recreate"}}},
      {"broker unreachable: a quick first retry, then each attempt paused in full",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connected(), "consume"},
        {0, E::stream_failed(REPLY_CONNECTION_FORCED), "wait@250"},
        {250, E::delay_elapsed(false), "~recreate"},
        {251, E::set_up_failed(NO_REPLY_CODE), "wait@5251"},
        {5251, E::delay_elapsed(false), "~recreate"},
        {5252, E::set_up_failed(NO_REPLY_CODE), "wait@10252"},
        {10252, E::delay_elapsed(false), "~recreate"},
        {10253, E::set_up_done(), "connect"},
        {10254, E::connected(), "consume"},
        {20000, E::stream_ended(), "wait@20250"}}},
      {"a failed re-creation keeps the set-up pending after a refusal",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::stream_cancelled(), "connect"},  // not consuming yet: ignored
        {0, E::connected(), "consume"},
        {0, E::stream_cancelled(), "wait@250"},
        {250, E::delay_elapsed(false), "~recreate"},
        {250, E::set_up_failed(403), "wait@5250"},
        {5250, E::delay_elapsed(false), "~recreate"}}},
      {"queue held by another consumer: set up again, under another name",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connect_failed(REPLY_ACCESS_REFUSED), "wait@5000"},
        {5000, E::delay_elapsed(false), "~recreate"}}},
      {"early timer wake-ups wait on for the rest",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connect_failed(406), "wait@5000"},
        {1000, E::delay_elapsed(false), "wait@5000"},
        {4999, E::delay_elapsed(false), "wait@5000"},
        {5000, E::delay_elapsed(false), "~connect"}}},
      {"quit during the pause: at once, quietly",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connect_failed(NO_REPLY_CODE), "wait@5000"},
        {1200, E::flag_changed(true), "stop:quiet"}}},
      {"flag set back to false during the pause: attempt at once",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connect_failed(REPLY_NOT_FOUND), "wait@5000"},
        {700, E::flag_changed(false), "recreate"}}},
      {"flag raised as the pause runs out: stop at the loop head",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connect_failed(406), "wait@5000"},
        {5000, E::delay_elapsed(true), "~stop:head"}}},
      {"quit while consume is pending (broker never answers)",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"}, {60000, E::stop_requested(), "stop:quiet"}}},
      {"quit while a re-creation is pending",
       true,
       false,
       "setup",
       {{0, E::set_up_done(), "connect"},
        {0, E::connect_failed(REPLY_NOT_FOUND), "wait@5000"},
        {5000, E::delay_elapsed(false), "~recreate"},
        {9000, E::stop_requested(), "stop:quiet"}}},
      {"nothing happens after the stop",
       true,
       false,
       "setup",
       {{0, E::stop_requested(), "stop:quiet"},
        {1, E::set_up_done(), "stop:quiet"},
        {2, E::delay_elapsed(false), "stop:quiet"}}},

      // The WebSocket source: no queue, so nothing is ever set up.
      {"websocket: connect, fail, pause, reconnect",
       false,
       false,
       "connect",
       {{0, E::connect_failed(NO_REPLY_CODE), "wait@5000"},
        {5000, E::delay_elapsed(false), "~connect"},
        {5001, E::connected(), "consume"},
        {8000, E::stream_failed(NO_REPLY_CODE), "wait@8250"},
        {8250, E::delay_elapsed(false), "~connect"},
        {8251, E::connect_failed(NO_REPLY_CODE), "wait@13251"}}},
      {"websocket: a not-found refusal sets nothing up",
       false,
       false,
       "connect",
       {{0, E::connect_failed(REPLY_NOT_FOUND), "wait@5000"},
        {5000, E::delay_elapsed(false), "~connect"}}},
      {"websocket: flag already set", false, true, "stop:head", {}},
      {"websocket: quit while connected",
       false,
       false,
       "connect",
       {{0, E::connected(), "consume"}, {10, E::stop_requested(), "stop:consuming"}}},
  };
}

// Plays each run against a machine of its own and compares every step as text, so that a failure
// shows the two steps in readable form.
TEST(Recovery, DrivesEveryFaultToTheNextStep) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Time zero of the fake clock. The machine is handed the time with each call, so pauses of
    // many seconds are tested without sleeping.
    const Clock::time_point epoch{};
    // The "wait@" figures in the table are worked out from these two delays, so changing either
    // one means changing the table too. A new machine for each case keeps a pending set-up or a
    // stop from leaking into the next run.
    Recovery recovery(RecoverySettings{.reconnect_delay = milliseconds(5000),
                                       .has_queue = c.has_queue,
                                       .first_retry_delay = milliseconds(250)});
    EXPECT_EQ(describe(recovery.start(c.flag_at_start, epoch), epoch), c.first);
    // Counted by index so that a failure can name the event, since one run may contain the same
    // event several times.
    for (std::size_t i = 0; i < c.run.size(); ++i) {
      const At& at = c.run[i];
      // The machine moves on with each call, so on() is called once per event and its answer is
      // kept for both checks below.
      const Step step = recovery.on(at.event, epoch + milliseconds(at.ms));
      EXPECT_EQ(describe(step, epoch), at.expected) << "event " << i;
      // current() must describe the same step that on() has just returned, with the same pause
      // mark and wake-up time. This is checked after every event, including those that change
      // nothing.
      EXPECT_EQ(describe(recovery.current(), epoch), describe(step, epoch));
    }
  }
}

}  // namespace
}  // namespace alert_monitor_core::recovery
