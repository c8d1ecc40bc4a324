// A TLS-terminating proxy on 127.0.0.1 in front of the broker, with a
// throwaway self-signed certificate made by openssl at test time.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "broker.h"

namespace zorvane_test {

// A self-signed certificate for DNS name `host` (no IP address in it), with
// its key, in a fresh temporary directory removed with this object.
class ThrowawayCertificate {
 public:
  explicit ThrowawayCertificate(const std::string& host) {
    dir_ = std::filesystem::temp_directory_path() / unique_name("tls");
    std::filesystem::create_directories(dir_);
    const auto result =
        run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                     "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-keyout",
                     key(), "-out", certificate()});
    ok_ = result.status == 0;
  }
  ~ThrowawayCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }
  std::string certificate() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

class TlsProxy {
 public:
  explicit TlsProxy(const ThrowawayCertificate& certificate)
      : tls_(boost::asio::ssl::context::tls_server),
        work_(boost::asio::make_work_guard(io_)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(certificate.certificate());
    tls_.use_private_key_file(certificate.key(), boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsProxy() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      co_await acceptor_.async_accept(socket,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::make_shared<Tls>(std::move(socket), tls_)),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Tls> client) {
    boost::system::error_code ec;
    co_await client->async_handshake(boost::asio::ssl::stream_base::server,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // the client refused our certificate
    auto upstream = std::make_shared<boost::asio::ip::tcp::socket>(io_);
    co_await upstream->async_connect({boost::asio::ip::make_address("127.0.0.1"), BROKER_PORT},
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    boost::asio::co_spawn(io_, pump(client, upstream, *client, *upstream), boost::asio::detached);
    boost::asio::co_spawn(io_, pump(client, upstream, *upstream, *client), boost::asio::detached);
  }

  template <class From, class To>
  static boost::asio::awaitable<void> pump(std::shared_ptr<Tls> client,
                                           std::shared_ptr<boost::asio::ip::tcp::socket> upstream,
                                           From& from, To& to) {
    char buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from.async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      co_await boost::asio::async_write(
          to, boost::asio::buffer(buffer, n),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    client->lowest_layer().close(ignored);
    upstream->close(ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane_test
