// wss:// against a python3-websockets server with a certificate from a
// throwaway CA made by openssl for this test and trusted through
// SSL_CERT_FILE: accepted for the right host name (and address), refused for
// another name or an untrusted issuer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ws_test_support.h"

namespace alert_monitor_core::ws_consumer {
namespace {

using namespace ws_test;
namespace fs = std::filesystem;

// Writes ca.pem and, per server name, <name>.pem/<name>.key signed by it.
class TestPki {
 public:
  // The directory exists before any file is made, and every key, request and certificate goes into
  // it, so removing it cleans up the whole set.
  TestPki() : dir_(make_temp_dir()) {}
  ~TestPki() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A self-signed CA under `name` (ca.pem, ca.key in the directory).
  void make_ca(const std::string& name) {
    // -nodes leaves the key without a passphrase, so signing with it later never stops at a
    // prompt.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=" +
        name +
        "' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
        " -keyout " +
        path(name + ".key") + " -out " + path(name + ".pem"));
  }

  // A server certificate `name`.pem/.key for `alt_names` issued by `ca`.
  void make_server(const std::string& name, const std::string& ca, const std::string& alt_names) {
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete before openssl reads it below.
    std::ofstream(path(name + ".ext"))
        << "subjectAltName=" << alt_names
        << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
        "'"
        " -keyout " +
        path(name + ".key") + " -out " + path(name + ".csr"));
    // The host names enter the certificate here through -extfile; the request carries only the CN.
    // The CA's .pem and .key must already exist, so make_ca comes first.
    run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") +
        " -CAkey " + path(ca + ".key") + " -CAcreateserial -extfile " + path(name + ".ext") +
        " -out " + path(name + ".pem"));
  }

  std::string path(const std::string& file) const { return (dir_ / file).string(); }

 private:
  static void run(const std::string& command) {
    // The output of openssl is discarded, so a failure shows only as a nonzero status, which
    // becomes an exception naming the command.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) throw std::runtime_error("failed: " + command);
  }
  fs::path dir_;
};

// The certificates are made once and shared by the tests, which only read them; each test picks
// its trusted CA through the environment.
class WsTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    pki_->make_ca("ca");
    pki_->make_ca("other-ca");
    pki_->make_server("good", "ca", "DNS:localhost,IP:127.0.0.1");
    // Signed by the same CA as "good", so that the host name is the only thing wrong with it.
    pki_->make_server("wrong-name", "ca", "DNS:other.example");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static std::string tls_script() {
    return std::string(R"({"connections":[[{"text":)") + json_string(alert_message("TLS")) + "}]]}";
  }

  static TestPki* pki_;
};

TestPki* WsTls::pki_ = nullptr;

TEST_F(WsTls, ConnectsWhenTheCertificateMatchesTheHost) {
  ::setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  ScriptedServer server(tls_script(), {"--tls", pki_->path("good.pem"), pki_->path("good.key")});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // A new capture per pass keeps the first host's connected line from satisfying the second
    // host's check.
    LogCapture log;
    ConsumerHarness consumer(
        "wss://" + host + ":" + std::to_string(server.port()) + "/alerts?api_key=k", {});
    ASSERT_TRUE(consumer.wait_count<events::Row>(1)) << log.dump();
    EXPECT_TRUE(log.contains(
        "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"));
    consumer.request_shutdown();
    ASSERT_TRUE(consumer.wait_done());
  }
}

TEST_F(WsTls, RefusesAnUnverifiedServer) {
  struct Case {
    const char* name;
    std::string trusted;
    std::string certificate;
  };
  // Each case breaks one condition: the first has a trusted issuer but the wrong name, the second
  // the right name but an untrusted issuer.
  const Case cases[] = {
      {"certificate for another host name", "ca.pem", "wrong-name"},
      {"issuer not trusted", "other-ca.pem", "good"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", pki_->path(c.trusted).c_str(), 1);
    ScriptedServer server(tls_script(), {"--tls", pki_->path(c.certificate + ".pem"),
                                         pki_->path(c.certificate + ".key")});
    LogCapture log;
    WebSocketTimings timings;
    // A 600 s pause keeps a second attempt out of the case, so the checks below see the outcome of
    // one handshake.
    timings.reconnect_pause = std::chrono::seconds(600);
    ConsumerHarness consumer("wss://localhost:" + std::to_string(server.port()) + "/", timings);
    ASSERT_TRUE(consumer.wait_count<events::Disconnected>(1)) << log.dump();
    EXPECT_TRUE(log.contains("WebSocket error: TLS handshake failed: certificate verify failed"))
        << log.dump();
    EXPECT_EQ(consumer.count<events::Connected>(), 0u);
    EXPECT_EQ(consumer.count<events::Row>(), 0u);
    // The refusal has to come during TLS, before the server sees a WebSocket connection open.
    EXPECT_EQ(server.count("open"), 0u);
  }
}

}  // namespace
}  // namespace alert_monitor_core::ws_consumer
