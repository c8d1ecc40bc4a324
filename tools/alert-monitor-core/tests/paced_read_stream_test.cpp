// The read layer under the WebSocket stream, over a loopback socket whose
// reads it counts: data that trickles in while a read waits out its pace is
// taken by one socket read, and a large block is read without pauses.
//
// The waits here are the pace itself (half a second); the trickle takes a
// fifth of it.
#include "paced_read_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/async_test.h"

namespace alert_monitor_core::ws_consumer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A socket that counts the reads asked of it.
struct CountingSocket {
  using executor_type = tcp::socket::executor_type;
  explicit CountingSocket(asio::io_context& context) : socket(context) {}
  executor_type get_executor() { return socket.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    ++reads;
    return socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket.async_write_some(buffers, std::forward<Token>(token));
  }
  tcp::socket socket;
  int reads = 0;
};

TEST(PacedReadStream, TakesATrickleInOneReadAndALargeBlockWithoutPauses) {
  constexpr auto pace = 500ms;
  asio::io_context context;
  PacedReadStream<CountingSocket> stream(pace, context);
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(context);
  // Room for the whole large block below in the socket.
  stream.next_layer().socket.open(tcp::v4());
  stream.next_layer().socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  stream.next_layer().socket.connect(acceptor.local_endpoint());
  acceptor.accept(peer);

  zorvane_test::run_async(context, [&]() -> asio::awaitable<void> {
    asio::write(peer, asio::buffer(std::string("first")));
    std::string first(5, '\0');
    co_await asio::async_read(stream, asio::buffer(first), asio::use_awaitable);
    EXPECT_EQ(first, "first");
    EXPECT_EQ(stream.next_layer().reads, 1);

    // Ten pieces 10 ms apart, all within the pace: the next socket read
    // waits for it and takes them together.
    std::thread trickle([&] {
      for (char c = 'a'; c < 'k'; ++c) {
        asio::write(peer, asio::buffer(std::string(10, c)));
        std::this_thread::sleep_for(10ms);
      }
    });
    std::string pieces(100, '\0');
    co_await asio::async_read(stream, asio::buffer(pieces), asio::use_awaitable);
    trickle.join();
    EXPECT_EQ(pieces.substr(0, 10), std::string(10, 'a'));
    EXPECT_EQ(pieces.substr(90), std::string(10, 'j'));
    EXPECT_EQ(stream.next_layer().reads, 2);

    // 100 KiB, in the socket before the read begins and after the pace has
    // passed: a read that fills its 64 KiB chunk is followed at once by the
    // read of the rest, with no pace between them.
    std::string block(100 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('0' + i % 10);
    std::thread writer([&] { asio::write(peer, asio::buffer(block)); });
    co_await zorvane_test::idle_for(pace + 100ms);
    std::string received(block.size(), '\0');
    const auto started = std::chrono::steady_clock::now();
    co_await asio::async_read(stream, asio::buffer(received), asio::use_awaitable);
    const auto took = std::chrono::steady_clock::now() - started;
    writer.join();
    EXPECT_EQ(received, block);
    EXPECT_EQ(stream.next_layer().reads, 4);
    EXPECT_LT(took, pace / 2) << "paused after a full chunk";
  });
}

}  // namespace
}  // namespace alert_monitor_core::ws_consumer
