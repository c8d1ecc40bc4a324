// Helpers for tests against the local RabbitMQ broker (scripts/start-rabbitmq):
// unique names, rabbitmqctl, a TCP proxy that can cut the connection, and a
// fixture that removes what a test created.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async_test.h"
#include "log_capture.h"
#include "zorvane_common/amqp/channel.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/error.h"

namespace zorvane_test {

inline constexpr std::uint16_t BROKER_PORT = 5672;
inline const std::string BROKER_URL = "amqp://guest:guest@127.0.0.1:5672";

inline std::string url_for_port(std::uint16_t port) {
  return fmt::format("amqp://guest:guest@127.0.0.1:{}", port);
}

template <class T>
std::string error_text(const zorvane_common::amqp::Result<T>& r) {
  return r ? std::string() : r.error().text;
}
template <class T>
std::string error_text(const zorvane_common::error::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// A name no other run uses: "zt-{stem}-{pid}-{random}".
inline std::string unique_name(std::string_view stem) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::atomic<unsigned> counter{0};
  return fmt::format("zt-{}-{}-{:x}{}", stem, getpid(), random() & 0xffffff, counter++);
}

// Runs a program (no shell) and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
inline CommandResult run_command(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  CommandResult result;
  if (rc != 0) {
    close(out[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Closes, at the broker (connection.close with CONNECTION_FORCED), every
// connection whose client port is in `client_ports`. Returns how many.
inline int close_connections_from_ports(const std::vector<std::uint16_t>& client_ports) {
  const auto listed = run_command({"rabbitmqctl", "-q", "list_connections", "pid", "peer_port"});
  int closed = 0;
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string pid = line.substr(0, tab);
    const int port = std::atoi(line.c_str() + tab + 1);
    for (const auto p : client_ports) {
      if (p == port) {
        run_command({"rabbitmqctl", "-q", "close_connection", pid, "closed by test"});
        ++closed;
      }
    }
  }
  return closed;
}

// A TCP proxy on 127.0.0.1 in front of the broker, on a thread of its own.
// stop() makes the broker unreachable through it (nothing listens on its port
// and its connections are cut); start() listens on the same port again.
// freeze() makes the path silent, as a network partition does: nothing is
// forwarded either way (what arrives is held, not lost) and nothing is
// closed, new connections included; thaw() forwards again.
// swallow_after_login(true) passes each connection's login through and then
// drops every byte the client sends, while the broker's bytes still come:
// a broker that keeps the connection alive and never answers.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port = BROKER_PORT)
      : target_port_(target_port), work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    start();
  }
  ~TcpProxy() {
    stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return url_for_port(port_); }

  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }
  void swallow_after_login(bool swallow) { swallowing_ = swallow; }

  void start() {
    on_io([this] {
      using boost::asio::ip::tcp;
      acceptor_ = std::make_shared<tcp::acceptor>(io_);
      tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port_);
      acceptor_->open(endpoint.protocol());
      acceptor_->set_option(tcp::acceptor::reuse_address(true));
      acceptor_->bind(endpoint);
      acceptor_->listen();
      port_ = acceptor_->local_endpoint().port();
      boost::asio::co_spawn(io_, accept_loop(acceptor_), boost::asio::detached);
    });
  }

  void stop() {
    on_io([this] {
      if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
      }
      for (auto& pair : pairs_) pair->close();
      pairs_.clear();
    });
  }

  // Client ports of the proxy's connections to the broker: how the broker
  // lists the connections made through this proxy.
  std::vector<std::uint16_t> upstream_ports() {
    std::vector<std::uint16_t> ports;
    on_io([&] {
      for (auto& pair : pairs_) {
        boost::system::error_code ec;
        const auto endpoint = pair->upstream.local_endpoint(ec);
        if (!ec) ports.push_back(endpoint.port());
      }
    });
    return ports;
  }

 private:
  // Follows what a client sends from the start of its connection until its
  // login is over: the 8-byte protocol header, then frames up to and
  // including connection.open (class 10, method 40).
  struct LoginWatch {
    bool over = false;
    // How many of the `n` bytes at `data` belong to the login.
    std::size_t feed(const char* data, std::size_t n) {
      std::size_t i = 0;
      while (i < n && !over) {
        if (header_left > 0) {
          const std::size_t k = std::min(header_left, n - i);
          header_left -= k;
          i += k;
          continue;
        }
        frame.push_back(data[i++]);
        if (frame.size() < 7) continue;
        const auto byte = [&](std::size_t at) { return std::uint32_t(std::uint8_t(frame[at])); };
        const std::uint32_t size = byte(3) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6);
        if (frame.size() < 7 + std::size_t{size} + 1) continue;
        over = frame[0] == 1 && size >= 4 && (byte(7) << 8 | byte(8)) == 10 &&
               (byte(9) << 8 | byte(10)) == 40;
        frame.clear();
      }
      return i;
    }
    std::size_t header_left = 8;
    std::string frame;
  };

  struct Pair {
    explicit Pair(boost::asio::io_context& io) : downstream(io), upstream(io) {}
    void close() {
      boost::system::error_code ignored;
      downstream.close(ignored);
      upstream.close(ignored);
    }
    boost::asio::ip::tcp::socket downstream;
    boost::asio::ip::tcp::socket upstream;
    LoginWatch login;
  };

  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::awaitable<void> accept_loop(
      std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
    for (;;) {
      auto pair = std::make_shared<Pair>(io_);
      boost::system::error_code ec;
      co_await acceptor->async_accept(pair->downstream,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;  // stopped
      co_await pair->upstream.async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), target_port_},
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || !acceptor->is_open()) {
        pair->close();
        if (!acceptor->is_open()) co_return;  // stopped meanwhile
        continue;
      }
      pairs_.push_back(pair);
      boost::asio::co_spawn(io_, pump(pair, &pair->downstream, &pair->upstream),
                            boost::asio::detached);
      boost::asio::co_spawn(io_, pump(pair, &pair->upstream, &pair->downstream),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> while_frozen() {
    boost::asio::steady_timer timer(io_);
    while (frozen_) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  boost::asio::awaitable<void> pump(std::shared_ptr<Pair> pair, boost::asio::ip::tcp::socket* from,
                                    boost::asio::ip::tcp::socket* to) {
    const bool from_client = from == &pair->downstream;
    char buffer[16384];
    for (;;) {
      co_await while_frozen();
      boost::system::error_code ec;
      const std::size_t n = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      co_await while_frozen();
      std::size_t forwarded = n;
      if (from_client && !pair->login.over) {
        const std::size_t login = pair->login.feed(buffer, n);
        if (swallowing_) forwarded = login;
      } else if (from_client && swallowing_) {
        forwarded = 0;
      }
      if (forwarded == 0) continue;
      co_await boost::asio::async_write(
          *to, boost::asio::buffer(buffer, forwarded),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    pair->close();
  }

  std::uint16_t target_port_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> swallowing_{false};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::uint16_t port_ = 0;
};

// Base fixture: captures the log and deletes, after the test, the queues and
// exchanges the test registered with track_queue / track_exchange.
class BrokerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (queues_.empty() && exchanges_.empty()) return;
    run_async([this]() -> boost::asio::awaitable<void> {
      auto connection = co_await zorvane_common::amqp::Connection::open(BROKER_URL);
      if (!connection) co_return;
      for (const auto& queue : queues_) {
        auto channel = co_await connection->create_channel();
        if (channel) co_await channel->queue_delete(queue);
      }
      for (const auto& exchange : exchanges_) {
        auto channel = co_await connection->create_channel();
        if (channel) co_await channel->exchange_delete(exchange);
      }
    });
  }

  std::string track_queue(std::string name) {
    queues_.insert(name);
    return name;
  }
  std::string track_exchange(std::string name) {
    exchanges_.insert(name);
    return name;
  }

  LogCapture log_;

 private:
  std::set<std::string> queues_;
  std::set<std::string> exchanges_;
};

}  // namespace zorvane_test
