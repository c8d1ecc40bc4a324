// The main task: start-up (arguments, configuration, logger, banner, box,
// terminal set-up, alert source, keys), the event loop, the shutdown
// sequence; and the runtime that runs it.
//
// Every step that can fail comes before raw mode is switched on, and the
// terminal session restores the terminal on every way out after that, so no
// error exit leaves the terminal in raw mode. The box itself is first drawn once
// the terminal is raw: before that only the legend (standard error) and the
// reserved lines (standard output) are written, so a run whose input is not
// a terminal leaves no box in a pipe or file.
#include "alert_monitor_tui/app.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/config.h"
#include "alert_monitor_core/consumer.h"
#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "alert_monitor_core/ws_consumer.h"
#include "alert_monitor_tui/args.h"
#include "alert_monitor_tui/ascii_output.h"
#include "alert_monitor_tui/config_lookup.h"
#include "alert_monitor_tui/consumer_task.h"
#include "alert_monitor_tui/display.h"
#include "alert_monitor_tui/error_report.h"
#include "alert_monitor_tui/event_loop.h"
#include "alert_monitor_tui/interrupt_watcher.h"
#include "alert_monitor_tui/logging.h"
#include "alert_monitor_tui/message_recorder.h"
#include "alert_monitor_tui/pipe_output.h"
#include "alert_monitor_tui/refresh_ticker.h"
#include "alert_monitor_tui/resize_watch.h"
#include "alert_monitor_tui/startup.h"
#include "alert_monitor_tui/terminal_session.h"

namespace alert_monitor_tui::app {

namespace {

namespace asio = boost::asio;
namespace events = alert_monitor_core::events;
using alert_monitor_core::Error;
using alert_monitor_core::Result;

// The AMQP consumer is always named "terminal": its queue is
// alert-monitor-terminal.
constexpr const char* CONSUMER_NAME = "terminal";

void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

asio::awaitable<void> run_websocket_consumer(
    alert_monitor_core::ws_consumer::WebSocketConsumer consumer, events::AlertSender alerts,
    events::ShutdownReceiver shutdown) {
  co_await consumer.run(std::move(alerts), std::move(shutdown));
}

// The created consumer, or nullopt when the flag turned true first (the
// attempt is then left to end on its own, or with the runtime).
// AlertConsumer::create runs as a task of its own, so that the main task can
// stop waiting for it when the shutdown flag is raised: a broker that accepts
// TCP and then says nothing must not hold up a stop during start-up.
asio::awaitable<std::optional<Result<alert_monitor_core::consumer::AlertConsumer>>>
create_unless_stopped(const alert_monitor_core::config::RabbitMQConfig& settings,
                      alert_monitor_core::consumer::ConsumerTimings timings,
                      const events::ShutdownSender& shutdown) {
  using alert_monitor_core::consumer::AlertConsumer;
  const auto executor = co_await asio::this_coro::executor;
  auto flag = std::make_shared<alert_monitor_core::FlagWatch>(executor, shutdown.subscribe());
  alert_monitor_core::FlagWatch::start(flag, executor);
  // Named: GCC 12 destroys a closure temporary in a co_await twice.
  auto create = [settings, timings] {
    return AlertConsumer::create(settings.url, settings.alerts_exchange, CONSUMER_NAME,
                                 settings.prefetch_count, timings);
  };
  std::function<Result<AlertConsumer>()> if_thrown = [] {
    return Result<AlertConsumer>(Error("the consumer could not be created"));
  };
  auto created = co_await alert_monitor_core::unless_stopped<Result<AlertConsumer>>(
      flag, std::move(create), std::move(if_thrown));
  flag->stop_watching();
  co_return created;
}

// The consumer logs its own failures. Its one error, a first queue set-up
// that failed, ends the program as a start-up error: it goes into `failure`,
// which the main task reports once the box is gone.
asio::awaitable<void> run_broker_consumer(alert_monitor_core::consumer::AlertConsumer consumer,
                                          events::AlertSender alerts,
                                          events::ShutdownReceiver shutdown,
                                          std::shared_ptr<std::optional<Error>> failure) {
  auto outcome = co_await consumer.run(std::move(alerts), std::move(shutdown));
  if (!outcome) *failure = std::move(outcome.error());
}

// The broker source's delays, shortened by end-to-end tests through
// ALERT_MONITOR_RECONNECT_DELAY_MS and ALERT_MONITOR_BINDING_PERIOD_MS
// (milliseconds, at least 1); unset or unreadable values keep the defaults.
alert_monitor_core::consumer::ConsumerTimings consumer_timings(const Environment& env) {
  const auto read = [&env](std::string_view name, std::chrono::milliseconds& into) {
    const auto found = env.find(name);
    if (found == env.end()) return;
    std::int64_t value = 0;
    const auto& text = found->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value >= 1) {
      into = std::chrono::milliseconds(value);
    }
  };
  alert_monitor_core::consumer::ConsumerTimings timings;
  read("ALERT_MONITOR_RECONNECT_DELAY_MS", timings.reconnect_delay);
  read("ALERT_MONITOR_BINDING_PERIOD_MS", timings.binding_period);
  return timings;
}

// Where the box goes in the pipe mode: nowhere. Standard output holds only
// the JSON lines there, and the legend still goes to standard error.
class NoBox final : public display::TerminalOutput {
 public:
  void write(std::string_view) noexcept override {}
  void flush() noexcept override {}
};

// The pipe mode after the source has started: JSON lines until the source
// ends (a stop signal, or the reader of standard output gone), then the
// shutdown sequence without any terminal to restore.
asio::awaitable<Result<void>> run_pipe_mode(const alert_monitor_core::config::Config& config,
                                            events::AlertReceiver& alerts,
                                            const events::ShutdownSender& shutdown,
                                            ConsumerTask& consumer,
                                            const std::optional<Error>& consumer_failure,
                                            recording::MessageRecorder* recorder,
                                            TerminalSession& session) {
  std::optional<std::string> write_failure;
  auto writer = pipe_output::standard_output_writer(
      co_await asio::this_coro::executor, [&](pipe_output::WriteEnd end, const std::string& error) {
        if (end == pipe_output::WriteEnd::ReaderGone) {
          spdlog::info("Standard output closed by its reader, stopping");
        } else {
          spdlog::error("Failed to write to standard output: {}", error);
          write_failure = error;
        }
        shutdown.send(true);
      });
  co_await pipe_output::run_pipe_loop(alerts, *writer, config.min_quality_tier());
  co_await consumer.join();
  writer->drain(STOP_WAIT);
  if (recorder) recorder->stop(recording::MessageRecorder::STOP_WAIT);
  if (consumer_failure || write_failure) {
    // Errors, not an orderly stop: their report follows without a stop line.
    session.leave({});
    if (consumer_failure) co_return *consumer_failure;
    co_return Error(*write_failure).context("Failed to write to standard output");
  }
  session.leave("\nAlert Monitor stopped\n");
  co_return Result<void>();
}

// True when both descriptors are the same terminal device.
bool same_terminal(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && S_ISCHR(first.st_mode) &&
         S_ISCHR(second.st_mode) && first.st_rdev == second.st_rdev && ::isatty(a) == 1;
}

std::chrono::milliseconds refresh_period(std::uint64_t update_interval_ms) {
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(update_interval_ms, 1, MAX)));
}

// Everything after the command line: loads the configuration and applies the
// overrides, installs the logger, prints the banner and the box, starts the
// alert source and the key reader, runs the event loop, then stops the
// reader, joins the source and restores the terminal.
asio::awaitable<Result<void>> run_monitor(const Args& args, const Environment& env,
                                          asio::io_context& context) {
  // Read while this is the only thread: setlocale is process-wide.
  const bool ascii_box = !display::locale_is_utf8(env);

  // Configuration and command-line overrides.
  auto loaded = config_lookup::load_config(args, env);
  if (!loaded) co_return loaded.error();
  alert_monitor_core::config::Config config = std::move(loaded->config);
  startup::apply_overrides(config, args);

  logging::install_logger({std::filesystem::path(logging::LOG_PATH), logging::color_wanted(env)});

  // A recording that cannot be opened is a bad setting like any other: the
  // user asked for a record and must not find out later that none was kept.
  std::shared_ptr<recording::MessageRecorder> recorder;
  if (config.display.record_file) {
    auto started = recording::start_recording(*config.display.record_file);
    if (!started) co_return std::move(started.error());
    recorder = std::move(*started);
  }

  const startup::AlertSource source = startup::choose_source(config, args);
  if (auto problem = startup::check_since(config, source, args)) co_return Error(*problem);
  write_text(stderr, startup::banner(loaded->path, source, config.rabbitmq.url,
                                     config.display.record_file));

  const auto executor = co_await asio::this_coro::executor;
  auto [alert_sender, alert_receiver] = events::make_alert_channel(executor);
  events::ShutdownSender shutdown(executor);
  // Subscribed now, so that a SIGINT during consumer creation finds a
  // receiver and the consumer then starts with the flag already set.
  events::ShutdownReceiver consumer_shutdown = shutdown.subscribe();

  // The stop signals and the resize watch are in place before anything is
  // drawn: a signal from here on stops the program in order.
  start_interrupt_watcher(context.get_executor(), shutdown);
  terminal::watch_resizes();

  // The box goes out through a non-blocking descriptor of its own, so a
  // terminal that stops reading never stops the program.
  TerminalOut out(executor);
  const bool pipe_mode = args.output == OutputMode::Jsonl;
  NoBox no_box;
  // A terminal whose locale is not UTF-8 gets the box and the legend in
  // plain ASCII.
  display::AsciiOutput ascii_out(out.output());
  display::AsciiOutput ascii_err(display::standard_error());
  display::TerminalOutput& box_out = pipe_mode   ? static_cast<display::TerminalOutput&>(no_box)
                                     : ascii_box ? ascii_out
                                                 : out.output();
  display::TerminalDisplay display(config, box_out,
                                   ascii_box ? ascii_err : display::standard_error(),
                                   display::system_wall_clock());
  // NO_COLOR (set and not empty) takes the colours off the box as off the log.
  display.use_colour(logging::color_wanted(env));
  // Inside tmux, notifications and the title reach the outer terminal only
  // through tmux's passthrough.
  const auto tmux = env.find("TMUX");
  display.use_tmux_passthrough(tmux != env.end() && !tmux->second.empty());
  display.fit_to_rows(terminal::terminal_rows);
  // A resized terminal gets the box drawn afresh, fitted to its height;
  // counted from before the first line of the box, so that a resize during
  // start-up is not lost.
  display.follow_resizes(terminal::resize_count);
  display.print_header();
  // The only owner of the terminal's modes from here on; destroyed before
  // the display, so that it can still erase the box on every way out.
  TerminalSession session(executor, out);

  ConsumerTask consumer;
  auto consumer_failure = std::make_shared<std::optional<Error>>();
  if (source.uses_websocket()) {
    alert_monitor_core::ws_consumer::WebSocketTimings timings;
    timings.idle_timeout = std::chrono::milliseconds(config.connection.idle_timeout_ms);
    // A URL that cannot work ends the start-up, as a bad broker URL does.
    auto created = alert_monitor_core::ws_consumer::WebSocketConsumer::create(
        startup::final_websocket_url(*source.websocket_url, source.api_key), timings);
    if (!created) {
      out.finish({});
      co_return created.error().context("Failed to create alert consumer");
    }
    auto websocket = std::move(*created);
    if (recorder) websocket.record_to(recorder);
    spdlog::info("Using WebSocket consumer");
    // One thread runs the context, which serialises the tasks already: a
    // strand would add a lock and a hop to every wake-up of the source.
    consumer =
        ConsumerTask::spawn(context.get_executor(),
                            run_websocket_consumer(std::move(websocket), std::move(alert_sender),
                                                   std::move(consumer_shutdown)));
  } else {
    auto creating = create_unless_stopped(config.rabbitmq, consumer_timings(env), shutdown);
    auto outcome = co_await std::move(creating);
    if (!outcome) {
      // Stopped before the broker answered; the terminal is still cooked.
      display.clear();
      out.finish("\nAlert Monitor stopped\n");
      co_return Result<void>();
    }
    auto& created = *outcome;
    if (!created) {
      out.finish({});
      co_return created.error().context("Failed to create alert consumer");
    }
    spdlog::info("Consumer created for queue: {}", created->queue_name());
    if (recorder) created->record_to(recorder);
    if (config.rabbitmq.history_stream) {
      created->read_history_from({*config.rabbitmq.history_stream, config.rabbitmq.history_max_age,
                                  args.since.value_or(std::chrono::seconds(0))});
    }
    consumer =
        ConsumerTask::spawn(context.get_executor(),
                            run_broker_consumer(std::move(*created), std::move(alert_sender),
                                                std::move(consumer_shutdown), consumer_failure));
  }

  if (pipe_mode) {
    co_return co_await run_pipe_mode(config, alert_receiver, shutdown, consumer, *consumer_failure,
                                     recorder.get(), session);
  }

  // A stop signal during start-up (a closed terminal among them) ends the
  // program in order, without touching the terminal's mode.
  const events::ShutdownReceiver stop_requested = shutdown.subscribe();
  auto raw_mode = session.enter_raw_mode();
  if (!raw_mode && !stop_requested.get()) {
    // A terminal that was just closed refuses raw mode while its SIGHUP is
    // still on the way to the signal watcher: give the signal a moment to
    // count as the stop it is.
    asio::steady_timer grace(executor, std::chrono::milliseconds(100));
    co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!raw_mode || stop_requested.get()) {
    if (stop_requested.get()) {
      session.restore_modes();
      co_await consumer.join();
      display.clear();
      out.finish("\nAlert Monitor stopped\n");
      co_return Result<void>();
    }
    consumer.detach();
    // Only the reserved lines went to standard output: the box is drawn once
    // the terminal is raw.
    out.finish({});
    co_return raw_mode.error().context("Failed to enable raw mode");
  }
  auto keys = session.start_keys();
  if (!keys) {
    // Without keys there would be no way to quit: Ctrl+C sends no signal
    // in raw mode. Give up while the terminal can still be restored.
    session.restore_modes();
    consumer.detach();
    out.finish({});
    co_return keys.error().context("Failed to read the terminal");
  }

  // No line of the box may wrap, from its first drawing on; Ctrl+Z and
  // SIGTSTP give the terminal back before the process stops, and it is
  // taken again when it continues. The session's hooks run on this thread,
  // between the loop's actions.
  session.start_drawing(
      {.erase = [&display] { display.clear(); },
       .draw_below = [&display] { display.redraw_below(); },
       .locate = [&display] { display.locate_box(); },
       .give_up_locating = [&display] { display.give_up_locating(); },
       .unanswered_queries = [&display] { return display.unanswered_cursor_queries(); },
       .answers_dropped =
           [&display](std::uint64_t count) { display.cursor_answers_dropped(count); }});
  // The keys are read: the terminal's answers to where the cursor is will be
  // too, when the box is drawn on the terminal the keys come from. (Asked on
  // another terminal, the answer would land in the input of whatever reads
  // that one.)
  if (same_terminal(STDIN_FILENO, STDOUT_FILENO)) display.ask_cursor_positions();
  // The first box: the source is down until it says it is connected.
  display.set_connection(display::ConnectionStatus::disconnected());

  event_loop::RefreshTicker ticker(executor, refresh_period(config.display.update_interval_ms));
  event_loop::DisplayAdapter<display::TerminalDisplay> loop_display(display);

  event_loop::FramePacing pacing;
  pacing.interval = event_loop::FRAME_INTERVAL;
  pacing.streaming_interval = event_loop::STREAMING_FRAME_INTERVAL;
  pacing.quiet_gap = event_loop::STREAM_PAUSE;
  event_loop::PollRandom random(std::random_device{}());
  co_await event_loop::run_event_loop(ticker, alert_receiver, **keys, loop_display, shutdown,
                                      random, std::move(pacing), [&session] { session.suspend(); });

  // Shutdown sequence.
  session.stop_input();
  co_await consumer.join();
  // The source has stopped: what it received is written out, within a bound.
  if (recorder) recorder->stop(recording::MessageRecorder::STOP_WAIT);
  if (*consumer_failure) {
    // The source could not start: a start-up error, not an orderly stop.
    session.leave({});
    co_return std::move(**consumer_failure);
  }
  session.leave("\nAlert Monitor stopped\n");
  co_return Result<void>();
}

// Parses the command line (help, version and usage errors end here), runs the
// monitor and turns its outcome into an exit status.
asio::awaitable<int> main_task(std::vector<std::string> arguments, Environment env,
                               asio::io_context& context) {
  auto parsed = parse_args(arguments, env);
  if (const auto* exit = std::get_if<ExitRequest>(&parsed)) {
    write_text(exit->stream == ExitRequest::Stream::Out ? stdout : stderr, exit->text);
    co_return exit->status;
  }
  const auto result = co_await run_monitor(std::get<Args>(parsed), env, context);
  if (!result) {
    write_text(stderr, error_report(result.error()));
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int run_process(int argc, const char* const* argv, const char* const* envp) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  Environment env = environment_from(envp);

  // One application thread runs the event loop and the sources' coroutines:
  // the work per alert is small, and a thread per core made every alert
  // wake several threads. The broker bridge keeps an I/O thread of its own.
  std::optional<asio::io_context> context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  try {
    context.emplace(1);
    keep_running.emplace(context->get_executor());
  } catch (const std::exception& error) {
    write_text(stderr, fmt::format("Failed building the Runtime: {}\n", error.what()));
    return 101;
  }

  int status = 1;
  // The main task (and the event loop in it) runs on the context itself:
  // with one thread there is nothing for a strand to serialise.
  asio::co_spawn(context->get_executor(), main_task(std::move(arguments), std::move(env), *context),
                 [&](std::exception_ptr failure, int result) {
                   status = result;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       write_text(stderr, error_report(Error(error.what())));
                     } catch (...) {
                       write_text(stderr, error_report(Error("unknown failure")));
                     }
                     status = 1;
                   }
                   // Ends every task still running (interrupt watcher, a
                   // consumer that was left running).
                   keep_running.reset();
                   context->stop();
                 });
  context->run();
  hold_stop_signals();
  context.reset();
  return status;
}

}  // namespace alert_monitor_tui::app
