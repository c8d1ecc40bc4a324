// PacedReadStream: a read buffer under the WebSocket stream that reads a
// busy socket in batches.
//
// Beast reads a WebSocket message with one or more small reads from the layer
// below it. Straight on the socket, a feed of thousands of small messages a
// second costs one wake-up of the thread and at least one receive call per
// message. This layer reads up to READ_CHUNK_BYTES at a time into its own
// buffer and serves Beast's reads from there; and once a read has emptied the
// socket, the next socket read waits until `pace` after it, so that what
// arrives meanwhile is taken by one read. Data that arrives after a quiet
// spell of `pace` or more is read as soon as it arrives (the read is then
// already waiting), so pacing delays a message by at most `pace`, and only
// while messages follow each other closer than that. A read that filled the
// chunk is followed at once: more is waiting (a large message).
//
// Writes pass straight through. The WebSocket closing handshake tears down
// the layer below (teardown, async_teardown below).
//
// Thread safety: as the layer below; one read and one write at a time.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <utility>

namespace alert_monitor_core::ws_consumer {

inline constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

template <class NextLayer>
class PacedReadStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using Clock = std::chrono::steady_clock;

  template <class... Args>
  explicit PacedReadStream(Clock::duration pace, Args&&... next_layer_args)
      : next_(std::forward<Args>(next_layer_args)...), timer_(next_.get_executor()), pace_(pace) {}

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Completes with buffered data when there is some, otherwise with what one
  // (paced) read of the layer below brings. Always completes through the
  // executor, never inside this call.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    enum class Step { Start, Paced, Read, Serve };

    PacedReadStream& stream;
    MutableBuffers buffers;
    Step step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t read = 0) {
      switch (step) {
        case Step::Start:
          if (stream.buffer_.size() > 0 || boost::asio::buffer_size(buffers) == 0) {
            step = Step::Serve;
            boost::asio::post(stream.get_executor(), std::move(self));
            return;
          }
          if (Clock::now() < stream.not_before_) {
            step = Step::Paced;
            stream.timer_.expires_at(stream.not_before_);
            stream.timer_.async_wait(std::move(self));
            return;
          }
          [[fallthrough]];
        case Step::Paced:
          // A failed wait (the timer's service shutting down) reads at once.
          step = Step::Read;
          stream.next_.async_read_some(stream.buffer_.prepare(READ_CHUNK_BYTES), std::move(self));
          return;
        case Step::Read:
          stream.buffer_.commit(read);
          if (read < READ_CHUNK_BYTES) stream.not_before_ = Clock::now() + stream.pace_;
          // Data first; an error that came with it comes again on the next read.
          if (read == 0) return self.complete(ec, 0);
          [[fallthrough]];
        case Step::Serve: {
          const std::size_t copied = boost::asio::buffer_copy(buffers, stream.buffer_.data());
          stream.buffer_.consume(copied);
          self.complete(boost::system::error_code{}, copied);
          return;
        }
      }
    }
  };

  NextLayer next_;
  boost::asio::steady_timer timer_;
  Clock::duration pace_;
  Clock::time_point not_before_{};
  boost::beast::flat_buffer buffer_;
};

// The WebSocket closing handshake ends the connection through the layer
// below; buffered data is of no use by then.
template <class NextLayer>
void teardown(boost::beast::role_type role, PacedReadStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, PacedReadStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace alert_monitor_core::ws_consumer
