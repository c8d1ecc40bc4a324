// The reference for bench/ws_flow: a bare WebSocket client that reads the
// alert server's stream and parses every message with simdjson (DOM, which
// validates the whole document), answering pings, and does nothing else.
//
// Usage: bare_ws_client --host H --port P --target /path?api_key=K
//
// Prints "ready" once the handshake is done, and on SIGTERM or SIGINT
// "messages N" with the number of messages parsed.
#include <simdjson.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string port;
  std::string target = "/";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--host")
      host = argv[i + 1];
    else if (option == "--port")
      port = argv[i + 1];
    else if (option == "--target")
      target = argv[i + 1];
  }
  // Without SA_RESTART, so that a blocked read returns on the signal.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  websocket::stream<asio::ip::tcp::socket> ws(context);
  asio::connect(ws.next_layer(), resolver.resolve(host, port));
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.handshake(host + ":" + port, target);
  std::printf("ready\n");
  std::fflush(stdout);

  simdjson::dom::parser parser;
  beast::flat_buffer buffer;
  unsigned long long messages = 0;
  while (!stop_requested) {
    beast::error_code error;
    buffer.clear();
    ws.read(buffer, error);
    if (error) break;
    const auto data = buffer.cdata();
    const auto doc = parser.parse(static_cast<const char*>(data.data()), data.size());
    if (doc.error()) continue;
    ++messages;
    std::string_view type;
    if (doc["type"].get(type) == simdjson::SUCCESS && type == "Ping") {
      ws.write(asio::buffer(std::string_view(R"({"type":"Pong"})")), error);
      if (error) break;
    }
  }
  std::printf("messages %llu\n", messages);
  return 0;
}
