/*
 * Runs one client connection as two coroutines on the same executor. serve() does the handshake
 * and then becomes the writer, while read_loop() runs beside it, counts Pong answers and notices
 * when the client leaves. They meet in plain flags: the reader sets peer_gone_, stop() sets
 * stopping_, and both cancel the timer the writer sleeps on so that it looks at them. Messages go
 * out from the writer coroutine alone, since a Beast stream allows one write at a time. The side
 * that finishes last closes the socket and reports the end.
 */
#include "feed_session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "alert_monitor_core/row_builder.h"
#include "api_key_check.h"
#include "live_alert_source.h"
#include "server_messages.h"

namespace alert_feed {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Used twice: as the deadline for reading the request, and as Beast's limit for the WebSocket
// accept and close handshakes.
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
// Beast pings an idle client after half of this and drops it when nothing at
// all arrives within it.
constexpr std::chrono::seconds IDLE_TIMEOUT{60};
constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 16 * 1024;
// A longer message makes the read fail, which ends the session.
constexpr std::size_t MAX_CLIENT_MESSAGE_BYTES = 64 * 1024;
// At very high rates the writer sends due alerts back to back; it gives the
// other timers a turn after at most this many.
constexpr int MAX_ALERTS_PER_TURN = 256;

// The path part of a request target, for the log: the query holds the key.
std::string_view path_of(std::string_view target) {
  // Without a '?' find() gives npos and the whole target is returned; "/api/ws/alerts?api_key=x"
  // gives "/api/ws/alerts".
  return target.substr(0, target.find('?'));
}

class Session final : public FeedSession, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const ServeOptions& options, std::uint64_t id, EndHandler on_end)
      : ws_(std::move(socket)),
        timer_(ws_.get_executor()),
        options_(options),
        id_(id),
        on_end_(std::move(on_end)),
        source_(options.seed),
        random_(options.seed ^ 0x9E3779B97F4A7C15ull) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object. Asio keeps the lambda, and with it `self`, until the awaitable it returned has
  // finished.
  void run() {
    asio::co_spawn(
        ws_.get_executor(), [self = shared_from_this()] { return self->serve(); }, asio::detached);
  }

  void stop() override {
    if (stopping_) return;
    stopping_ = true;
    timer_.cancel();
    // Before the handshake is complete no close frame can be sent, so closing the socket makes the
    // pending operation fail. Afterwards the writer wakes from its timer, or finishes its current
    // send, and sends the close frame itself.
    if (!accepted_) {
      beast::error_code ignored;
      ws_.next_layer().socket().close(ignored);
    }
  }

 private:
  asio::awaitable<void> serve() {
    if (co_await handshake()) {
      asio::co_spawn(
          ws_.get_executor(), [self = shared_from_this()] { return self->read_loop(); },
          asio::detached);
      co_await write_loop();
    } else {
      // No reader was started, so its side counts as done; otherwise finish_if_done() would never
      // report the end and the server would keep the session in its map.
      reading_done_ = true;
    }
    writing_done_ = true;
    finish_if_done();
  }

  // Reads the upgrade request and accepts or refuses it. True when the
  // WebSocket connection is established.
  asio::awaitable<bool> handshake() {
    auto& stream = ws_.next_layer();
    // The deadline is not renewed before a refusal, so the same 10 s also cover writing the error
    // response.
    stream.expires_after(HANDSHAKE_TIMEOUT);
    beast::flat_buffer buffer;
    // With empty_body a request that carries a body fails the read instead of having the body
    // stored.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MAX_REQUEST_HEADER_BYTES);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    (void)read_bytes;
    if (read_error) {
      if (!stopping_) spdlog::info("client {}: no upgrade request ({})", id_, read_error.message());
      co_return false;
    }
    const auto& request = parser.get();
    // Points into `parser`, which lives in this coroutine's frame, so it stays valid across the
    // awaits below.
    const std::string_view target(request.target().data(), request.target().size());

    if (!websocket::is_upgrade(request)) {
      spdlog::info("client {}: refused a plain HTTP request for {}", id_, path_of(target));
      co_await refuse(request.version(), http::status::bad_request,
                      "this endpoint speaks WebSocket only\n");
      co_return false;
    }
    // Checked before the WebSocket accept, so that a refused client gets an ordinary HTTP status.
    // When no key is configured, the check is skipped.
    if (options_.api_key && !request_has_api_key(target, *options_.api_key)) {
      spdlog::warn("client {}: refused with 401, missing or wrong api_key (path {})", id_,
                   path_of(target));
      co_await refuse(request.version(), http::status::unauthorized, "missing or wrong api_key\n");
      co_return false;
    }

    stream.expires_never();  // the WebSocket layer keeps its own timeouts from here on
    // The last value turns on keep-alive pings. Without them a client that only listens would be
    // dropped after 60 s, because it sends nothing that resets the idle timer.
    ws_.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, IDLE_TIMEOUT, true});
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "alert-feed");
    }));
    ws_.read_message_max(MAX_CLIENT_MESSAGE_BYTES);
    // Takes the request already parsed above; its bytes have left the socket, so Beast could not
    // read it again.
    auto [accept_error] = co_await ws_.async_accept(request, use_nothrow);
    if (accept_error) {
      spdlog::info("client {}: WebSocket handshake failed ({})", id_, accept_error.message());
      co_return false;
    }
    accepted_ = true;
    spdlog::info("client {}: connected on {}", id_, path_of(target));
    co_return true;
  }

  asio::awaitable<void> refuse(unsigned version, http::status status, std::string body) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::server, "alert-feed");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(false);
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    auto [error, bytes] = co_await http::async_write(ws_.next_layer(), response, use_nothrow);
    (void)error;
    (void)bytes;
    beast::error_code ignored;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
    ws_.next_layer().socket().close(ignored);
  }

  // Keeps stopping_ set but lets the writer see it on its next turn.
  void stop_writer_only() { timer_.cancel(); }

  // A read has to stay pending for the whole connection: Beast handles the client's ping, pong and
  // close frames inside reads, so without this loop a departure would go unnoticed.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (true) {
      // async_read appends to the buffer; without the clear, the second message would be seen
      // glued to the first.
      buffer.clear();
      auto [error, bytes] = co_await ws_.async_read(buffer, use_nothrow);
      (void)bytes;
      if (error) {
        if (error == websocket::error::closed) {
          const auto& reason = ws_.reason();
          spdlog::info("client {}: closed by the client (code {})", id_,
                       static_cast<unsigned>(reason.code));
        } else if (!stopping_) {
          spdlog::info("client {}: connection lost ({})", id_, error.message());
        }
        break;
      }
      const std::string_view text(static_cast<const char*>(buffer.data().data()),
                                  buffer.data().size());
      if (ws_.got_text() && is_pong_message(text)) {
        ++pongs_received_;
        spdlog::info("client {}: Pong received ({} of {} pings answered)", id_, pongs_received_,
                     pings_sent_);
      } else {
        spdlog::info("client {}: ignored an unexpected {} message of {} bytes", id_,
                     ws_.got_text() ? "text" : "binary", text.size());
      }
    }
    reading_done_ = true;
    peer_gone_ = true;
    stop_writer_only();
    finish_if_done();
  }

  // Takes the message by value because asio::buffer only refers to it: the copy in this
  // coroutine's frame lives until the write is complete. False means the write failed, and the
  // writer then stops.
  asio::awaitable<bool> send(std::string message) {
    auto [error, bytes] = co_await ws_.async_write(asio::buffer(message), use_nothrow);
    (void)bytes;
    if (error) {
      if (!peer_gone_ && !stopping_) {
        spdlog::info("client {}: send failed ({})", id_, error.message());
      }
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> write_loop() {
    // The division is done in floating point and then cut to clock ticks: 4 alerts per second give
    // a period of 250 ms.
    const auto alert_period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.alerts_per_second));
    const auto start = Clock::now();
    auto next_alert = start;
    if (options_.replay) {
      // Frame times are offsets from `start`. An empty replay is never due, so the connection
      // stays open with just pings and status messages.
      next_alert =
          options_.replay->empty()
              ? Clock::time_point::max()
              : start + std::chrono::duration_cast<Clock::duration>(options_.replay->front().due);
    }
    auto next_ping = start + options_.ping_interval;
    auto next_status = start + options_.status_interval;
    // An interval of zero switches the message off; its deadline is then left out of the wait.
    // Otherwise the first one is sent after a full interval.
    const bool pinging = options_.ping_interval.count() > 0;
    const bool reporting_status = options_.status_interval.count() > 0;

    // Tested here as well as after the wait, because a cancel() that arrives during a send finds
    // no wait to cancel and would be lost.
    while (!stopping_ && !peer_gone_) {
      auto due = next_alert;
      if (pinging) due = std::min(due, next_ping);
      if (reporting_status) due = std::min(due, next_status);
      timer_.expires_at(due);
      auto [wait_error] = co_await timer_.async_wait(use_nothrow);
      (void)wait_error;  // a cancelled wait means: look at the flags again
      if (stopping_ || peer_gone_) break;

      // Read once per turn, so that pings, status and alerts are judged against the same moment.
      // What falls due during the sends waits for the next turn.
      const auto now = Clock::now();
      bool ok = true;
      if (pinging && now >= next_ping) {
        // Pongs are not matched to particular pings, so they may outnumber them; this test also
        // keeps the unsigned subtraction from wrapping. With 3 pings and 2 answers it reports 1 of
        // 3.
        if (pongs_received_ < pings_sent_) {
          spdlog::warn("client {}: no Pong yet for {} of {} pings", id_,
                       pings_sent_ - pongs_received_, pings_sent_);
        }
        // Counted before the send, because read_loop() can run while the send is awaited and may
        // already log the answer.
        ++pings_sent_;
        ok = co_await send(ping_message());
        // Keeps to the fixed grid unless the writer fell behind. With a 10 s interval, a ping due
        // at 10 s but handled at 35 s sets the next to 35 s, not 20 s: one prompt extra ping, then
        // 45 s, instead of a burst.
        next_ping = std::max(next_ping + options_.ping_interval, now);
      }
      if (ok && reporting_status && now >= next_status) {
        ok = co_await send(status_message(true));
        next_status = std::max(next_status + options_.status_interval, now);
      }
      if (options_.replay) {
        // A replay keeps every frame and its order; a slow client gets them
        // late rather than not at all.
        const auto& frames = *options_.replay;
        for (int sent = 0;
             ok && replayed_ < frames.size() && now >= next_alert && sent < MAX_ALERTS_PER_TURN;
             ++sent) {
          ok = co_await send(frames[replayed_].text);
          ++replayed_;
          // Measured from `start`, not from the last send, so one late frame does not delay all
          // those after it. After the last frame nothing more falls due, but the session goes on.
          next_alert =
              replayed_ < frames.size()
                  ? start + std::chrono::duration_cast<Clock::duration>(frames[replayed_].due)
                  : Clock::time_point::max();
        }
        if (ok && replayed_ == frames.size() && !replay_done_logged_) {
          replay_done_logged_ = true;
          spdlog::info("client {}: replay finished; sent {} message(s)", id_, replayed_);
        }
        if (!ok) break;
        // Skips the generated alerts and the backlog cut below, which would break the replay's
        // schedule.
        continue;
      }
      // Sends all that is due: with a period of 1 ms, a turn that starts 5 ms late sends 6 alerts.
      // A remaining lag of up to 100 periods is made up in later turns; at 10 alerts per second
      // that is 10 s.
      for (int sent = 0; ok && now >= next_alert && sent < MAX_ALERTS_PER_TURN; ++sent) {
        ok = co_await send_alert();
        next_alert += alert_period;
      }
      // A client that cannot keep up is not flooded with a backlog later.
      if (next_alert + 100 * alert_period < now) next_alert = now;
      if (!ok) break;
    }

    // Done here, after the loop, so that no send is in progress when the close frame goes out.
    if (stopping_ && !peer_gone_) {
      auto [close_error] = co_await ws_.async_close(websocket::close_code::going_away, use_nothrow);
      (void)close_error;
    }
    if (options_.replay) {
      spdlog::info("client {}: session ended; replayed {} of {} messages; {} of {} pings answered",
                   id_, replayed_, options_.replay->size(), pongs_received_, pings_sent_);
    } else {
      spdlog::info("client {}: session ended; sent {} alerts and {} news; {} of {} pings answered",
                   id_, alerts_sent_, news_sent_, pongs_received_, pings_sent_);
    }
  }

  asio::awaitable<bool> send_alert() {
    // Wall-clock time for the message contents, while the pacing uses the steady clock. The news
    // below takes the same `now`, so both carry matching times.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const std::string json = source_.next_alert_json(now);
    auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(json);
    if (!alert) {
      // The generator and the reader disagree: a bug worth seeing, not a
      // reason to drop the client.
      spdlog::error("client {}: skipped a generated alert that does not decode: {}", id_,
                    alert.error().message);
      co_return true;
    }
    const std::string& symbol = alert->enriched.alert.symbol;
    // A vector rather than a set, because the news step picks a symbol by its index.
    if (std::find(symbols_sent_.begin(), symbols_sent_.end(), symbol) == symbols_sent_.end()) {
      symbols_sent_.push_back(symbol);
    }
    if (!co_await send(alert_message(alert_monitor_core::formatter::from_evaluated(*alert)))) {
      co_return false;
    }
    ++alerts_sent_;
    // Zero turns news off and is tested first, which also avoids a modulo by zero. With 5, news
    // follows alerts 5, 10, 15 and so on.
    if (options_.news_every == 0 || alerts_sent_ % options_.news_every != 0) co_return true;

    // News about a symbol the client has already seen, so that it merges.
    std::uniform_int_distribution<std::size_t> pick(0, symbols_sent_.size() - 1);
    // symbols_sent_ holds at least this alert's symbol, so the upper bound size() - 1 cannot wrap.
    // The pick depends on the seed, so it repeats from client to client.
    const std::string news_json = source_.next_news_json(symbols_sent_[pick(random_)], now);
    auto news = zorvane_types_news::NewsContext::from_json_bytes(news_json);
    if (!news) {
      spdlog::error("client {}: skipped a generated news context that does not decode: {}", id_,
                    news.error().message);
      co_return true;
    }
    if (!co_await send(news_context_message(*news))) co_return false;
    ++news_sent_;
    co_return true;
  }

  // Both sides call this as they end; the first call finds the other still running and returns.
  void finish_if_done() {
    if (!reading_done_ || !writing_done_ || ended_) return;
    ended_ = true;
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
    // The callback may drop the server's pointer to this session; the calling coroutine's `self`
    // keeps the object alive until it returns.
    if (on_end_) on_end_(id_);
  }

  // Declared before timer_, which is built from its executor.
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  const ServeOptions& options_;
  const std::uint64_t id_;
  EndHandler on_end_;
  LiveAlertSource source_;
  std::mt19937_64 random_;
  std::vector<std::string> symbols_sent_;

  bool stopping_ = false;
  bool accepted_ = false;
  // Set by the reader alone; reading_done_ is also set after a failed handshake.
  bool peer_gone_ = false;
  bool reading_done_ = false;
  bool writing_done_ = false;
  bool ended_ = false;
  std::uint64_t alerts_sent_ = 0;
  std::uint64_t news_sent_ = 0;
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pongs_received_ = 0;
  std::size_t replayed_ = 0;  // frames of options_.replay sent
  bool replay_done_logged_ = false;
};

}  // namespace

std::shared_ptr<FeedSession> FeedSession::start(tcp::socket socket, const ServeOptions& options,
                                                std::uint64_t id, EndHandler on_end) {
  auto session = std::make_shared<Session>(std::move(socket), options, id, std::move(on_end));
  session->run();
  return session;
}

}  // namespace alert_feed
