// What one WebSocket connection's coroutines share (ws_connection.cpp): the
// stream types, the connection's state, the hand-over from the frame reader
// to the consumer, and the texts of failures and closes.
//
// Private to the WebSocket consumer; included by its connection code only.
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/ws_keepalive.h"
#include "host_lookup.h"
#include "paced_read_stream.h"
#include "ws_connection.h"

namespace alert_monitor_core::ws_consumer::connection_detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<PacedReadStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<PacedReadStream<beast::ssl_stream<beast::tcp_stream>>>;

// What the reader hands to the consumer.
struct Received {
  enum class Kind { SendPong, Closed, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string error;                     // for `Failed`: the receive error
  std::string reason;                    // for `Failed`: the same for the screen
  websocket::close_reason close_reason;  // for `Closed`
};

// `text` with its first letter in lower case when it starts a plain word
// ("Connection refused" → "connection refused"; "TLS ..." stays), for the
// reasons shown on screen.
inline std::string lower_first(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// "5 s", or "1500 ms" when not whole seconds.
inline std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

inline ConnectionFailure failure(std::string message, std::string reason) {
  return {Error(std::move(message)), std::move(reason)};
}

// "code 1000, reason \"bye\"", or a note that the frame carried no status.
inline std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no status code";
  if (reason.reason.empty()) return fmt::format("code {}, no reason", reason.code);
  return fmt::format("code {}, reason \"{}\"", reason.code,
                     text_escape::for_log({reason.reason.data(), reason.reason.size()}));
}

// Everything of one connection. Shared by the consumer loop and the frame
// reader; whichever finishes last releases it.
template <class Ws>
struct Connection {
  Connection(net::any_io_executor executor, std::chrono::microseconds read_pace,
             ssl::context context) requires std::is_same_v<Ws, TlsWs>
      : tls_context(std::move(context)),
        ws(read_pace, executor, *tls_context),
        reader_wakeup(executor) {}
  Connection(net::any_io_executor executor,
             std::chrono::microseconds read_pace) requires std::is_same_v<Ws, PlainWs>
      : ws(read_pace, executor), reader_wakeup(executor) {}

  std::optional<ssl::context> tls_context;  // outlives the stream that uses it
  Ws ws;
  HostLookup::Endpoints addresses;  // from resolve() to the connect
  // When the reader last saw a message or a frame (the idle limit).
  Wakeup::clock::time_point last_activity = Wakeup::clock::now();

  // The consumer's write in flight (bounded_write).
  bool write_done = true;
  error_code write_ec;

  // The reader's slot and its side of the hand-over.
  std::optional<Received> slot;
  Wakeup reader_wakeup;  // slot taken, or stop
  bool reader_stop = false;
  bool reader_done = false;

  // Ends every pending operation on the connection at once.
  void abort() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

template <class Ws>
bool set_stream_keepalive(Ws& ws) {
  return set_tcp_keepalive(beast::get_lowest_layer(ws).socket());
}

}  // namespace alert_monitor_core::ws_consumer::connection_detail
