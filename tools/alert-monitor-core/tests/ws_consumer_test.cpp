// The WebSocket consumer against a real WebSocket server (python3-websockets)
// on 127.0.0.1: messages to events, both kinds of ping, failures (with the
// reason and retry time the screen shows) and reconnects, the shutdown paths,
// the api_key, the idle limit through a proxy that goes silent, and the
// socket's keepalive options.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <variant>

#include "alert_monitor_core/ws_keepalive.h"
#include "freezable_proxy.h"
#include "ws_test_support.h"

namespace alert_monitor_core::ws_consumer {
namespace {

using namespace ws_test;
using events::Connected;
using events::Disconnected;
using events::News;
using events::Row;
using spdlog::level::level_enum;

// Short pauses keep the reconnect cases quick; long ones make sure a case
// can only pass by not waiting for them. Both log every per-message line, so
// that the cases can count them; the throttle has its own case.
WebSocketTimings short_pause() {
  WebSocketTimings t;
  t.reconnect_pause = std::chrono::milliseconds(200);
  t.log_interval = std::chrono::milliseconds(0);
  return t;
}
WebSocketTimings long_pause() {
  WebSocketTimings t;
  t.reconnect_pause = std::chrono::seconds(600);
  t.log_interval = std::chrono::milliseconds(0);
  return t;
}

std::string script(std::initializer_list<std::string> connections) {
  std::string out = R"({"connections":[)";
  bool first = true;
  for (const auto& steps : connections) {
    out += (first ? "[" : ",[") + steps + "]";
    first = false;
  }
  return out + "]}";
}

std::string text_step(std::string_view text) {
  return R"({"text":)" + json_string(text) + "}";
}

TEST(WsConsumer, TurnsServerMessagesIntoEventsAndAnswersBothPings) {
  LogCapture log;
  const std::string ping = R"({"type":"Ping"})";
  ScriptedServer server(script({
      text_step(alert_message("AAA")) + "," + text_step(news_message("AAA")) + "," +
          text_step(R"({"type":"Status","data":{"connected":true}})") + "," +
          text_step(R"({"data":{"connected":false},"type":"Status"})") + "," + text_step(ping) +
          "," + R"({"binary":"00ff10"},)" +
          // Undecodable: a row without `recommendation`, an unknown type, not JSON at all.
          text_step(R"({"type":"Alert","data":{"symbol":"BAD"}})") + "," +
          text_step(R"({"type":"Unknown"})") + "," +
          text_step("not json\n2025-01-01T00:00:00.000000Z ERROR forged") + "," +
          R"({"ping":"frame-1"},)" + text_step(ping) + "," + text_step(alert_message("BBB", "C")) +
          "," + R"({"ping":"frame-2"},{"wait_pongs":2})",
  }));
  ConsumerHarness consumer(server.url("/alerts"), long_pause());

  ASSERT_TRUE(consumer.wait_events(7)) << log.dump();
  ASSERT_TRUE(server.wait_for("pong", 2));
  ASSERT_TRUE(eventually([&] { return server.count("text") >= 2; }));

  const auto& all = consumer.events();
  ASSERT_EQ(all.size(), 7u) << log.dump();
  ASSERT_TRUE(std::holds_alternative<events::Connecting>(all[0]));
  EXPECT_EQ(std::get<events::Connecting>(all[0]).target,
            "127.0.0.1:" + std::to_string(server.port()));
  const std::vector<events::AlertEvent> events(all.begin() + 1, all.end());
  EXPECT_TRUE(std::holds_alternative<Connected>(events[0]));
  ASSERT_TRUE(std::holds_alternative<Row>(events[1]));
  EXPECT_EQ(std::get<Row>(events[1]).row.symbol, "AAA");
  EXPECT_EQ(std::get<Row>(events[1]).row.price, 12.5);
  ASSERT_TRUE(std::holds_alternative<News>(events[2]));
  EXPECT_EQ(std::get<News>(events[2]).context.symbol, "AAA");
  EXPECT_EQ(std::get<News>(events[2]).context.articles.at(0).headline, "Big news");
  EXPECT_TRUE(std::holds_alternative<Connected>(events[3]));
  ASSERT_TRUE(std::holds_alternative<Disconnected>(events[4]));
  // The server's own feed is down; the connection stays, no retry is due.
  EXPECT_EQ(std::get<Disconnected>(events[4]).reason, "server reports its feed down");
  EXPECT_FALSE(std::get<Disconnected>(events[4]).retry_at.has_value());
  ASSERT_TRUE(std::holds_alternative<Row>(events[5]));
  EXPECT_EQ(std::get<Row>(events[5]).row.symbol, "BBB");

  // One exact text pong per app-level ping, one pong frame per ping frame,
  // each with the ping's payload.
  EXPECT_EQ(server.count("text", R"({"type":"Pong"})"), 2u);
  EXPECT_EQ(server.count("text"), 2u);
  EXPECT_EQ(server.count("pong", "frame-1"), 1u);
  EXPECT_EQ(server.count("pong", "frame-2"), 1u);

  EXPECT_EQ(log.count_containing("Received app-level ping, sending text pong"), 2u);
  EXPECT_EQ(log.count_containing("Received WS ping, sending WS pong"), 2u);
  EXPECT_TRUE(log.has(level_enum::debug, "Received NewsContext for AAA"));
  EXPECT_TRUE(log.has(level_enum::debug, "Received status: connected=true"));
  EXPECT_TRUE(log.has(level_enum::debug, "Received status: connected=false"));
  EXPECT_TRUE(log.has(level_enum::debug, "Received binary message (ignored)"));
  EXPECT_EQ(log.count_containing("Failed to parse WebSocket message: "), 3u);
  // The received text is logged whole, its line feed escaped.
  EXPECT_TRUE(log.contains(" - not json\\n2025-01-01T00:00:00.000000Z ERROR forged")) << log.dump();
  for (const auto& line : log.records())
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
  EXPECT_TRUE(
      log.contains("WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"))
      << log.dump();
  EXPECT_FALSE(log.contains("WebSocket error"));
}

// A storm of undecodable messages and pings: within the one-second interval
// only the first line of each kind is written, and the next one written
// counts the others, so no message goes unaccounted for. Each line quotes at
// most about 1 KB of the 50 KB message.
TEST(WsConsumer, ThrottlesPerMessageLinesAndCutsWhatTheyQuote) {
  LogCapture log;
  const std::string bad = text_step(std::string(50'000, 'x'));
  std::string pings;
  for (int i = 0; i < 50; ++i) pings += R"({"ping":"p)" + std::to_string(i) + R"("},)";
  ScriptedServer server(script({
      R"({"repeat":{"text":)" + json_string(std::string(50'000, 'x')) + R"(,"count":200}},)" +
          // The app-level ping's answer shows that the burst has been handled;
          // then the interval passes and one more of each comes.
          pings + text_step(R"({"type":"Ping"})") + R"(,{"wait_text":"{\"type\":\"Pong\"}"},)" +
          R"({"sleep":1.2},)" + bad + R"(,{"ping":"last"},)" + text_step(alert_message("END")),
  }));
  WebSocketTimings timings;  // the default one-second interval
  timings.reconnect_pause = std::chrono::seconds(600);
  ConsumerHarness consumer(server.url(), timings);
  ASSERT_TRUE(consumer.wait_count<Row>(1)) << log.dump();

  // Lines of one kind, and the messages they stand for.
  const auto tally = [&](std::string_view start) {
    std::size_t lines = 0, messages = 0;
    for (const auto& line : log.records()) {
      if (!line.message.starts_with(start)) continue;
      ++lines;
      ++messages;
      if (const auto note = line.message.rfind(" (");
          line.message.ends_with(" similar messages suppressed)")) {
        messages += std::stoul(line.message.substr(note + 2));
      }
      EXPECT_LT(line.message.size(), 1300u) << line.message.substr(0, 200);
    }
    return std::pair{lines, messages};
  };
  const auto [parse_lines, parse_messages] = tally("Failed to parse WebSocket message: ");
  EXPECT_EQ(parse_messages, 201u);
  EXPECT_GE(parse_lines, 2u);
  EXPECT_LT(parse_lines, 20u);
  const auto [ping_lines, ping_messages] = tally("Received WS ping, sending WS pong");
  EXPECT_EQ(ping_messages, 51u);
  EXPECT_GE(ping_lines, 2u);
  EXPECT_LT(ping_lines, 20u);
  EXPECT_TRUE(log.contains("xxx... (50000 bytes)")) << log.dump();
}

TEST(WsConsumer, ShutdownWhileConnectedSendsABareCloseFrameAndNoDisconnected) {
  LogCapture log;
  ScriptedServer server(script({text_step(alert_message("AAA"))}));
  ConsumerHarness consumer(server.url(), long_pause());
  ASSERT_TRUE(consumer.wait_count<Row>(1)) << log.dump();

  consumer.request_shutdown();
  ASSERT_TRUE(consumer.wait_done()) << log.dump();
  ASSERT_TRUE(server.wait_for("close"));
  const auto records = server.records();
  for (const auto& r : records) {
    if (r.event == "close") {
      EXPECT_EQ(r.raw, "") << "the close frame carries no status code";
    }
  }
  EXPECT_TRUE(log.has(level_enum::info, "Shutdown signal received, closing WebSocket"));
  EXPECT_FALSE(log.contains("Shutdown requested"));
  EXPECT_FALSE(log.contains("WebSocket error"));
  EXPECT_EQ(consumer.count<Disconnected>(), 0u);
  EXPECT_FALSE(consumer.failed());
}

// Every way a connection can fail is reported once, followed by Disconnected,
// the pause and a new attempt.
TEST(WsConsumer, ReportsEachFailureAndReconnectsAfterThePause) {
  struct Case {
    const char* name;
    std::string first_connection;  // steps; empty: nothing listens
    std::string error;             // the "WebSocket error: {}" text, or its start
    std::string before;            // a line logged before the error, if any
    std::string reason;            // the Disconnected event's reason, for the screen
  };
  const Case cases[] = {
      {"server close frame",
       text_step(alert_message("AAA")) + R"(,{"close":[4000,"going\u001b[31m away\n"]})",
       "Connection closed by server",
       "Alert WS: received Close frame from server: code 4000, reason \"going\\x1b[31m away\\n\"",
       "closed by server"},
      {"close frame without status", R"({"close_empty":true})", "Connection closed by server",
       "Alert WS: received Close frame from server: no status code", "closed by server"},
      {"connection dropped", R"({"abort":true})", "WebSocket stream ended", "", "connection lost"},
      {"upgrade refused", R"({"reject":403})", "WebSocket handshake failed: ", "", "403 Forbidden"},
      {"wrong api key", R"({"reject":401})", "WebSocket handshake failed: ", "",
       "401 Unauthorized"},
      {"connection refused", "", "Failed to connect to 127.0.0.1:", "", "connection refused"},
      {"message over 1 MiB", text_step(std::string((1 << 20) + 1, 'x')),
       "WebSocket receive error: ",
       "Refused a WebSocket message larger than 1048576 bytes; closing the connection",
       "message over 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::optional<ScriptedServer> server;
    std::string url;
    if (c.first_connection.empty()) {
      url = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
    } else {
      server.emplace(script({c.first_connection, text_step(alert_message("NEXT"))}));
      url = server->url();
    }
    const auto started = Clock::now();
    ConsumerHarness consumer(url, short_pause());

    ASSERT_TRUE(log.wait_for("Reconnecting to WebSocket...")) << log.dump();
    ASSERT_TRUE(log.wait_for("Connecting to WebSocket: ", 2)) << log.dump();
    const auto lines = log.records();
    std::size_t error_at = lines.size(), reconnect_at = lines.size(), before_at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (error_at == lines.size() &&
          lines[i].message.rfind("WebSocket error: " + c.error, 0) == 0) {
        EXPECT_EQ(lines[i].level, level_enum::err);
        error_at = i;
      }
      if (reconnect_at == lines.size() && lines[i].message == "Reconnecting to WebSocket...")
        reconnect_at = i;
      if (!c.before.empty() && lines[i].message == c.before) before_at = i;
    }
    ASSERT_LT(error_at, lines.size()) << log.dump();
    EXPECT_LT(error_at, reconnect_at);
    if (!c.before.empty()) {
      EXPECT_LT(before_at, error_at) << log.dump();
    }

    ASSERT_TRUE(consumer.wait_count<Disconnected>(1));
    // The screen hears where the attempt went, why it failed and when the
    // next one starts.
    const auto& received = consumer.events();
    ASSERT_TRUE(std::holds_alternative<events::Connecting>(received.front()));
    EXPECT_EQ(std::get<events::Connecting>(received.front()).target,
              url.substr(5, url.find('/', 5) - 5));
    const auto down = std::find_if(received.begin(), received.end(), [](const auto& e) {
      return std::holds_alternative<Disconnected>(e);
    });
    const auto& disconnected = std::get<Disconnected>(*down);
    EXPECT_EQ(disconnected.reason, c.reason);
    ASSERT_TRUE(disconnected.retry_at.has_value());
    EXPECT_GT(*disconnected.retry_at, started + short_pause().reconnect_pause);
    EXPECT_LE(*disconnected.retry_at, Clock::now() + short_pause().reconnect_pause);
    if (server) {
      // The second connection works again.
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : consumer.events())
          if (std::holds_alternative<Row>(e) && std::get<Row>(e).row.symbol == "NEXT") return true;
        return false;
      })) << log.dump();
    } else {
      ASSERT_TRUE(consumer.wait_count<Disconnected>(2));
      EXPECT_EQ(consumer.count<Connected>(), 0u);
    }
  }
}

TEST(WsConsumer, ShutdownDuringThePauseEndsAtOnce) {
  LogCapture log;
  ConsumerHarness consumer("ws://127.0.0.1:" + std::to_string(unused_port()) + "/", long_pause());
  ASSERT_TRUE(consumer.wait_count<Disconnected>(1)) << log.dump();

  consumer.request_shutdown();
  // Far less than the ten-minute pause.
  ASSERT_TRUE(consumer.wait_done()) << log.dump();
  EXPECT_EQ(log.count_containing("Connecting to WebSocket"), 1u);
  EXPECT_FALSE(log.contains("Reconnecting to WebSocket..."));
  EXPECT_FALSE(log.contains("Shutdown requested, stopping WebSocket consumer"));
}

TEST(WsConsumer, ShutdownBeforeTheFirstAttemptConnectsNowhere) {
  LogCapture log;
  ScriptedServer server(script({""}));
  {
    boost::asio::io_context io;
    auto channel = events::make_alert_channel(io.get_executor());
    events::ShutdownSender shutdown(io.get_executor());
    shutdown.send(true);
    WebSocketConsumer consumer(server.url(), long_pause());
    bool done = false;
    boost::asio::co_spawn(io, consumer.run(channel.sender, shutdown.subscribe()),
                          [&](std::exception_ptr) { done = true; });
    // Returns once nothing is left to run: the consumer left no task behind.
    io.run_for(DEADLINE);
    EXPECT_TRUE(done);
    EXPECT_TRUE(io.stopped());
  }
  EXPECT_TRUE(log.has(level_enum::info, "Shutdown requested, stopping WebSocket consumer"));
  EXPECT_FALSE(log.contains("Connecting to WebSocket"));
  EXPECT_EQ(server.count("request"), 0u);
}

// A server that accepts TCP but never answers the upgrade must not hold up a
// stop: the attempt is abandoned as soon as the flag turns true.
TEST(WsConsumer, ShutdownWhileTheHandshakeHangsEndsAtOnce) {
  LogCapture log;
  boost::asio::io_context listener_io;
  boost::asio::ip::tcp::acceptor silent(listener_io,
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});
  ConsumerHarness consumer("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                           long_pause());
  ASSERT_TRUE(log.wait_for("Connecting to WebSocket"));

  consumer.request_shutdown();
  ASSERT_TRUE(consumer.wait_done()) << log.dump();
  EXPECT_FALSE(log.contains("WebSocket connected"));
  EXPECT_FALSE(log.contains("WebSocket error"));
}

TEST(WsConsumer, SendsTheApiKeyAndNeverLogsIt) {
  LogCapture log;
  ScriptedServer server(script({text_step(alert_message("AAA"))}));
  const std::string key = "k3y-s3cr%26t";
  ConsumerHarness consumer(server.url("/alerts?region=eu&api_key=" + key), long_pause());
  ASSERT_TRUE(consumer.wait_count<Row>(1)) << log.dump();
  consumer.request_shutdown();
  ASSERT_TRUE(consumer.wait_done());

  const auto records = server.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().path, "/alerts?region=eu&api_key=" + key);
  EXPECT_TRUE(log.has(level_enum::info,
                      "Connecting to WebSocket: ws://127.0.0.1:" + std::to_string(server.port()) +
                          "/alerts?region=eu&api_key=***"))
      << log.dump();
  for (const auto& line : log.records())
    EXPECT_EQ(line.message.find("s3cr"), std::string::npos) << line.message;
}

// A path that goes silent without closing (a partition behind a proxy that
// still answers TCP): with an idle limit the connection counts as lost within
// it, and once the path forwards again the consumer is back on its own. The
// server's pings, a second apart, keep a healthy connection alive meanwhile.
TEST(WsConsumer, SilentPathCountsAsLostAfterTheIdleLimitAndRecovers) {
  LogCapture log;
  std::string pings;
  for (int i = 0; i < 120; ++i) pings += R"(,{"ping":"p"},{"sleep":1})";
  ScriptedServer server(
      script({text_step(alert_message("AAA")) + pings, text_step(alert_message("BBB")) + pings}));
  FreezableProxy proxy(server.port());
  WebSocketTimings timings = short_pause();
  timings.idle_timeout = std::chrono::milliseconds(5000);
  timings.step_timeout = std::chrono::seconds(2);  // attempts into the frozen path end soon
  ConsumerHarness consumer("ws://127.0.0.1:" + std::to_string(proxy.port()) + "/", timings);
  ASSERT_TRUE(consumer.wait_count<Row>(1)) << log.dump();
  // Longer than the limit: pings alone keep the connection.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(consumer.count<Disconnected>(), 0u) << log.dump();

  proxy.freeze();
  const auto frozen_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return consumer.count<Disconnected>() >= 1; }, 15s)) << log.dump();
  EXPECT_LT(Clock::now() - frozen_at, 15s);
  EXPECT_TRUE(
      log.has(level_enum::warn, "No message from the WebSocket server for 5000 ms, reconnecting"))
      << log.dump();
  for (const auto& e : consumer.events()) {
    if (const auto* down = std::get_if<Disconnected>(&e)) {
      EXPECT_EQ(down->reason, "no message for 5 s");
      break;
    }
  }

  proxy.thaw();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : consumer.events())
      if (std::holds_alternative<Row>(e) && std::get<Row>(e).row.symbol == "BBB") return true;
    return false;
  })) << log.dump();
  EXPECT_EQ(consumer.count<Connected>(), 2u);
}

// Unacknowledged data (a pong in flight) must not hide a dead peer for the
// quarter of an hour that retransmission takes: the user timeout spans about
// as long as the keepalive probes.
TEST(WsKeepalive, SetsTheProbesAndAUserTimeoutOnTheSocket) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  ASSERT_TRUE(set_tcp_keepalive(socket));
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(socket.native_handle(), level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
}

}  // namespace
}  // namespace alert_monitor_core::ws_consumer
