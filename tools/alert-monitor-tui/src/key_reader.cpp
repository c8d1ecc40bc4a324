#include "alert_monitor_tui/key_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "alert_monitor_core/wake_signal.h"

namespace alert_monitor_tui::event_loop {

namespace asio = boost::asio;

struct KeyReader::State {
  explicit State(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)),
        descriptor(strand),
        escape_wait(strand),
        key_added(executor) {}

  ~State() { close(); }

  // Ends reading: a pending read completes with operation_aborted.
  void close() {
    if (!descriptor.is_open()) return;
    boost::system::error_code ignored;
    descriptor.close(ignored);
    escape_wait.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;  // used on `strand` only
  keys::KeyDecoder decoder;                   // used on `strand` only
  asio::steady_timer escape_wait;             // used on `strand` only
  std::uint64_t reads = 0;                    // reads that brought bytes; on `strand`

  std::mutex mutex;
  std::deque<keys::KeyEvent> keys;  // guarded by `mutex`

  // Wakes a key_ready() wait; `keys` is the truth.
  alert_monitor_core::Wakeup key_added;
};

namespace {

using State = KeyReader::State;

void queue_keys(State& state, const std::vector<keys::KeyEvent>& decoded) {
  if (decoded.empty()) return;
  {
    std::lock_guard lock(state.mutex);
    state.keys.insert(state.keys.end(), decoded.begin(), decoded.end());
  }
  state.key_added.notify();
}

// A read ended inside a sequence (a lone ESC among them): what is pending
// counts as it stands unless more bytes come within ESCAPE_WAIT_MS. Runs on
// the strand, like the reads.
void await_rest_of_sequence(const std::shared_ptr<State>& state) {
  const std::uint64_t reads = state->reads;
  state->escape_wait.expires_after(std::chrono::milliseconds(keys::ESCAPE_WAIT_MS));
  state->escape_wait.async_wait([state, reads](const boost::system::error_code& error) {
    if (error || state->reads != reads) return;  // cancelled, or bytes came
    queue_keys(*state, state->decoder.take_pending());
  });
}

// Reads with read(2) once the descriptor is readable, and only what is
// there: the descriptor stays blocking, so reading never changes the flags of
// an open file that the shell may share (see own_descriptor).
asio::awaitable<void> read_keys(std::shared_ptr<State> state) {
  std::array<char, 4096> buffer;
  for (;;) {
    const auto [error] = co_await state->descriptor.async_wait(
        asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // stop()
    const int fd = state->descriptor.native_handle();
    int available = 0;
    std::size_t size = buffer.size();
    if (::ioctl(fd, FIONREAD, &available) == 0) {
      if (available > 0) {
        size = std::min(size, static_cast<std::size_t>(available));
      } else {
        // Nothing there. Either the end of input or a hang-up, which read
        // reports at once, or a readiness that is stale (the shell read the
        // bytes while this process was stopped): read would then block.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) continue;
      }
    }
    const ssize_t got = ::read(fd, buffer.data(), size);
    if (got > 0) {
      ++state->reads;
      queue_keys(*state, state->decoder.feed(
                             std::span<const char>(buffer.data(), static_cast<std::size_t>(got))));
      if (state->decoder.incomplete_pending()) await_rest_of_sequence(state);
      continue;
    }
    // End of input or a hard error: no more keys. The loop ignores that and
    // goes on with its other sources.
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) co_return;
  }
}

// A descriptor of our own for the file behind `fd`: a fresh open of it, or
// a duplicate when it cannot be reopened (no /proc, no permission after su).
int own_descriptor(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int reopened = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (reopened >= 0) return reopened;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

alert_monitor_core::Result<std::unique_ptr<KeyReader>> KeyReader::start(
    asio::any_io_executor executor, int fd) {
  const int own_fd = own_descriptor(fd);
  if (own_fd < 0) return alert_monitor_core::Error(std::system_category().message(errno));

  auto state = std::make_shared<State>(executor);
  boost::system::error_code error;
  state->descriptor.assign(own_fd, error);
  if (error) {
    ::close(own_fd);
    return alert_monitor_core::Error(error.message());
  }
  asio::co_spawn(state->strand, read_keys(state), asio::detached);
  return std::unique_ptr<KeyReader>(new KeyReader(std::move(state)));
}

KeyReader::~KeyReader() {
  stop();
}

void KeyReader::stop() {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->close(); });
}

void KeyReader::discard_queued() {
  std::lock_guard lock(state_->mutex);
  state_->keys.clear();
}

std::optional<keys::KeyEvent> KeyReader::try_take_key() {
  std::lock_guard lock(state_->mutex);
  if (state_->keys.empty()) return std::nullopt;
  const keys::KeyEvent key = state_->keys.front();
  state_->keys.pop_front();
  return key;
}

asio::awaitable<void> KeyReader::key_ready() {
  const auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->keys.empty()) co_return;
    }
    // A wake-up sent after the check above is kept for this wait. The event
    // loop abandons this wait whenever another source is ready first: that
    // ends it quietly, without an exception.
    const bool notified = co_await state->key_added.wait_unless_cancelled();
    if (!notified) co_return;
  }
}

}  // namespace alert_monitor_tui::event_loop
