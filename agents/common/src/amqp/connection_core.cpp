// The I/O thread of a connection: its start, its loop over queued operations
// and the broker's socket, and the stop when the last handle goes.
#include "connection_core.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "read_gate.h"
#include "reply_text.h"
#include "session.h"

namespace zorvane_common::amqp::detail {
namespace {

// How long a stop waits for a thread that is in a step it cannot cut.
constexpr auto UNCUTTABLE_STEP_WAIT = std::chrono::milliseconds(100);
// What a polite close may take beyond the broker's answer (close_timeout).
constexpr auto CLOSE_SLACK = std::chrono::milliseconds(100);

}  // namespace

// Marks the I/O thread busy (ConnectionCore::set_busy) for a scope.
struct ConnectionCore::BusyScope {
  explicit BusyScope(ConnectionCore& c) : core(c) { core.set_busy(true); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { core.set_busy(false); }
  ConnectionCore& core;
};

// The handle that callers hold; releasing its last copy stops the core. The
// I/O thread holds the core itself, so a thread left to end by itself keeps
// what it uses alive.
struct ConnectionCore::Stopper {
  explicit Stopper(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper() { core->stop(); }
  std::shared_ptr<ConnectionCore> core;
};

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::start(ConnectionOptions options) {
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    return ClientError{
        fmt::format("could not create the wake-up descriptor: {}", os_error_text(errno))};
  }
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(std::move(options), wake_fd));
  try {
    core->thread_ = std::thread([core] {
      core->thread_main();
      std::lock_guard lock(core->control_mutex_);
      core->thread_ended_ = true;
      core->thread_ended_signal_.notify_all();
    });
  } catch (const std::system_error& e) {
    return ClientError{fmt::format("could not start the connection thread: {}", e.what())};
  }
  auto stopper = std::make_shared<Stopper>(core);
  return std::shared_ptr<ConnectionCore>(stopper, core.get());
}

ConnectionCore::ConnectionCore(ConnectionOptions options, int wake_fd)
    : options_(std::move(options)), wake_fd_(wake_fd) {}

ConnectionCore::~ConnectionCore() {
  if (socket_fd_ >= 0) close(socket_fd_);
  close(wake_fd_);
}

void ConnectionCore::stop() noexcept {
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Nothing the I/O thread holds owns a handle; reaching here is a bug.
    std::fprintf(stderr, "zorvane_common: connection released on its own I/O thread\n");
    std::abort();
  }
  bool uncuttable = false;
  {
    std::lock_guard lock(control_mutex_);
    stop_requested_ = true;
    // A thread that waits on the broker is woken by cutting the socket; an
    // idle one closes the connection politely.
    if (busy_ && socket_fd_ >= 0) shutdown(socket_fd_, SHUT_RDWR);
    uncuttable = busy_ && socket_fd_ < 0;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();  // unconditionally: the thread may be between its checks
  std::unique_lock lock(control_mutex_);
  if (uncuttable) {
    if (!thread_ended_signal_.wait_for(lock, UNCUTTABLE_STEP_WAIT, [&] { return thread_ended_; })) {
      // A TLS connection's TCP connect, inside the client library: the
      // thread ends by itself when the step's deadline passes. (A name
      // lookup is left at once: see lookup_host.)
      lock.unlock();
      thread_.detach();
      return;
    }
  }
  // The polite close waits close_timeout for the broker's answer; a send
  // the broker does not take (it stopped reading) has no deadline in the
  // client library, so once that time is over the socket is cut.
  if (!thread_ended_signal_.wait_for(lock, options_.close_timeout + CLOSE_SLACK,
                                     [&] { return thread_ended_; })) {
    if (socket_fd_ >= 0) shutdown(socket_fd_, SHUT_RDWR);
  }
  lock.unlock();
  thread_.join();
}

bool ConnectionCore::publish_socket(int fd) {
  std::lock_guard lock(control_mutex_);
  if (stop_requested_) return false;
  // A descriptor of our own for the same socket: whoever closes `fd` (the
  // client library may, on its failures), ours never names another socket.
  if (socket_fd_ >= 0) close(socket_fd_);
  socket_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return true;
}

void ConnectionCore::withdraw_socket() noexcept {
  std::lock_guard lock(control_mutex_);
  if (socket_fd_ >= 0) close(socket_fd_);
  socket_fd_ = -1;
}

void ConnectionCore::set_busy(bool busy) {
  std::lock_guard lock(control_mutex_);
  busy_ = busy;
}

bool ConnectionCore::stop_requested() const {
  std::lock_guard lock(control_mutex_);
  return stop_requested_;
}

void ConnectionCore::enqueue(std::unique_ptr<Operation> operation, bool wake) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(operation));
  }
  // A thread that is awake takes the queue before it sleeps again; only a
  // sleeping one needs the eventfd, and one write wakes it. Deferred work
  // leaves a sleeping thread alone (see run_deferred).
  if (wake && sleeping_.exchange(false)) this->wake();
}

void ConnectionCore::wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter still wakes the thread; nothing to do on failure.
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof(one));
}

void ConnectionCore::thread_main() {
  Session session(*this);
  ReadGate gate;
  // Kept across passes: a deque allocates even when empty, and the two
  // swap their storage.
  std::deque<std::unique_ptr<Operation>> batch;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      stopping = stopping_;
    }
    if (!batch.empty()) {
      for (auto& operation : batch) {
        session.run(*operation);
        operation.reset();
        // Frames that arrived during the operation were buffered by the
        // library; the socket will not report them.
        const BusyScope busy(*this);
        session.drain();
      }
      batch.clear();
      continue;
    }
    if (stopping) break;

    {
      const BusyScope busy(*this);
      session.drain();
    }
    // Announce the sleep, then look once more: an operation queued before
    // the announcement is taken now, one queued after it writes the eventfd.
    sleeping_.store(true);
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || stopping_) {
        sleeping_.store(false);
        continue;
      }
    }
    int timeout = session.poll_timeout_ms();
    if (const int gathering = session.complete_gathered_waits(); gathering >= 0) {
      timeout = timeout < 0 ? gathering : std::min(timeout, gathering);
    }
    // Looked at after the sleep was announced: a consumer that makes room
    // from now on wakes the thread (ConnectionCore::wake_reader).
    const bool reading = session.may_read() && session.socket_fd() >= 0;
    // While the gate holds the socket back, the thread sleeps until the
    // gate opens (or an operation comes) and then reads whatever came.
    const auto hold = reading ? gate.hold(ReadGate::Clock::now()) : ReadGate::Clock::duration{};
    const bool held = hold > ReadGate::Clock::duration::zero();
    if (held) {
      const int hold_ms = static_cast<int>(
          std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(hold).count(), 1));
      timeout = timeout < 0 ? hold_ms : std::min(timeout, hold_ms);
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {session.socket_fd(), POLLIN, 0}};
    const nfds_t count = reading && !held ? 2 : 1;
    const int ready = poll(fds, count, timeout);
    sleeping_.store(false);
    if (ready < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      std::uint64_t counter = 0;
      [[maybe_unused]] const auto n = read(wake_fd_, &counter, sizeof(counter));
    }
    // A readable socket, the end of a hold, or time to service heartbeats.
    // Either may send (a heartbeat), which blocks while the broker does not
    // read: a stop then cuts the socket.
    const BusyScope busy(*this);
    if (reading && (ready == 0 || (count == 2 && fds[1].revents != 0))) {
      const auto at = ReadGate::Clock::now();
      const std::uint64_t before = session.deliveries_completed();
      session.read_socket();
      // Everything that read brought, before any ack goes out: the gate
      // looks at the credit the broker was left with.
      session.drain();
      gate.read(at, session.deliveries_completed() - before, held, session.flood_deliveries(),
                session.prefetch_window_full());
    } else if (ready == 0 && !reading) {
      session.send_heartbeat();
    }
  }
  session.close();
}

}  // namespace zorvane_common::amqp::detail
