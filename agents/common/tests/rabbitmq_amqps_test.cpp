// amqps:// against a TLS proxy in front of the local broker: the broker's
// certificate and host name are verified against the trusted roots, or
// against what the URI's query asks for.
#include <cstdlib>

#include "support/log_capture.h"
#include "support/tls_proxy.h"
#include "zorvane_common/amqp/connection.h"

namespace {

using namespace zorvane_common::amqp;
using namespace zorvane_test;
namespace asio = boost::asio;

class Amqps : public ::testing::Test {
 protected:
  // The trusted roots come from SSL_CERT_FILE, read when a connection is made.
  void trust(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
};

TEST_F(Amqps, VerifiesTheCertificateAndTheHostName) {
  const ThrowawayCertificate broker("localhost");
  const ThrowawayCertificate stranger("localhost");
  ASSERT_TRUE(broker.ok() && stranger.ok()) << "openssl could not make a certificate";
  TlsProxy proxy(broker);
  const std::string by_name = fmt::format("amqps://guest:guest@localhost:{}", proxy.port());
  const std::string by_address = fmt::format("amqps://guest:guest@127.0.0.1:{}", proxy.port());

  const struct {
    std::string trusted;
    std::string uri;
    std::string expected;  // empty: connects
  } cases[] = {
      {broker.certificate(), by_name, ""},
      {stranger.certificate(), by_name,
       fmt::format("connection to localhost:{} failed: SSL peer cert verification failed",
                   proxy.port())},
      {broker.certificate(), by_address,
       fmt::format("connection to 127.0.0.1:{} failed: SSL hostname verification failed",
                   proxy.port())},
  };
  for (const auto& c : cases) {
    trust(c.trusted);
    run_async([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::open(c.uri);
      if (c.expected.empty()) {
        CO_ASSERT_OK(connection);
        auto channel = co_await connection->create_channel();
        CO_ASSERT_OK(channel);
        CO_ASSERT_OK(co_await channel->exchange_declare("amq.fanout", "fanout", {.durable = true}));
      } else {
        CO_ASSERT_TRUE(!connection);
        EXPECT_EQ(connection.error().text, c.expected);
      }
    });
  }
}

// The query's TLS parameters, with the system's roots trusting someone
// else: only what the query names can make a connection work.
TEST_F(Amqps, TheQueryChoosesTheRootsTheNameAndTheVerification) {
  const ThrowawayCertificate broker("localhost");
  const ThrowawayCertificate stranger("localhost");
  ASSERT_TRUE(broker.ok() && stranger.ok()) << "openssl could not make a certificate";
  TlsProxy proxy(broker);
  trust(stranger.certificate());
  const std::string ca = "cacertfile=" + broker.certificate();
  const auto uri = [&](std::string_view host, std::string_view query) {
    return fmt::format("amqps://guest:guest@{}:{}?{}", host, proxy.port(), query);
  };
  const std::string hostname_failed = fmt::format(
      "connection to 127.0.0.1:{} failed: SSL hostname verification failed", proxy.port());

  const struct {
    std::string uri;
    std::string expected;  // how the failure begins; empty: connects
  } cases[] = {
      {uri("localhost", ca), ""},
      {uri("localhost", ca + "&server_name_indication=other.example"),
       fmt::format("connection to localhost:{} failed: ", proxy.port())},
      {uri("localhost", "verify=verify_peer"),
       fmt::format("connection to localhost:{} failed: SSL peer cert verification failed",
                   proxy.port())},
      {uri("127.0.0.1", ca + "&server_name_indication=localhost"), ""},
      {uri("127.0.0.1", ca + "&server_name_indication=disable"), hostname_failed},
      {uri("127.0.0.1", "verify=verify_none"), ""},
      {uri("localhost", "cacertfile=/nonexistent/ca.pem"),
       "could not load the CA certificates of cacertfile \"/nonexistent/ca.pem\""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    run_async([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::open(c.uri);
      if (c.expected.empty()) {
        CO_ASSERT_OK(connection);
        auto channel = co_await connection->create_channel();
        CO_ASSERT_OK(channel);
      } else {
        CO_ASSERT_TRUE(!connection);
        EXPECT_EQ(connection.error().text.rfind(c.expected, 0), 0u)
            << c.uri << ": " << connection.error().text;
      }
    });
    const bool unverified = c.uri.find("verify_none") != std::string::npos;
    EXPECT_EQ(log.has(spdlog::level::warn,
                      fmt::format("TLS certificate verification is off for 127.0.0.1:{} "
                                  "(verify=verify_none): the broker is not authenticated",
                                  proxy.port())),
              unverified)
        << c.uri;
  }
}

}  // namespace
