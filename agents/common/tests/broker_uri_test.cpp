// parse_broker_uri: the URI's parts and query parameters, every refusal with
// the parameter it names, and the password kept out of error texts and of
// what the masking shows.
#include "zorvane_common/amqp/broker_uri.h"

#include <gtest/gtest.h>

#include "zorvane_common/url_masking.h"

namespace {

using namespace std::chrono_literals;
using zorvane_common::amqp::BrokerUri;
using zorvane_common::amqp::parse_broker_uri;

TEST(BrokerUri, ReadsThePartsAndTheQuery) {
  const struct {
    const char* uri;
    bool (*check)(const BrokerUri&);
  } cases[] = {
      // Without a query: as the client library reads it.
      {"amqp://u:p%40ss@h:5673/v%2fx",
       [](const BrokerUri& u) {
         return !u.tls && u.user == "u" && u.password == "p@ss" && u.host == "h" &&
                u.port == 5673 && u.vhost == "v/x" && !u.heartbeat && !u.connection_timeout &&
                !u.channel_max && !u.frame_max;
       }},
      {"amqps://h", [](const BrokerUri& u) { return u.tls && u.port == 5671 && u.vhost == "/"; }},
      {"amqp://h/", [](const BrokerUri& u) { return u.vhost == "/"; }},
      {"amqp://h?", [](const BrokerUri& u) { return !u.heartbeat; }},
      {"amqp://u:pw@h/v?heartbeat=5&connection_timeout=2500&channel_max=16&frame_max=4096",
       [](const BrokerUri& u) {
         return u.password == "pw" && u.vhost == "v" && u.heartbeat == 5s &&
                u.connection_timeout == 2500ms && u.channel_max == 16 && u.frame_max == 4096u;
       }},
      {"amqp://h?heartbeat=0&&", [](const BrokerUri& u) { return u.heartbeat == 0s; }},
      {"amqps://h?cacertfile=/etc/ca%20s.pem&certfile=/c.pem&keyfile=/k.pem&verify=verify_none"
       "&server_name_indication=broker.example",
       [](const BrokerUri& u) {
         const auto& t = u.tls_settings;
         return t.ca_certificate_file == "/etc/ca s.pem" && t.certificate_file == "/c.pem" &&
                t.key_file == "/k.pem" && !t.verify_peer && t.server_name == "broker.example" &&
                t.send_server_name;
       }},
      // An '@' in a value is not the end of the password.
      {"amqps://u:pw@h/v?cacertfile=/c/ca@x.pem&certfile=/c@d/e.pem",
       [](const BrokerUri& u) {
         return u.user == "u" && u.password == "pw" && u.host == "h" && u.vhost == "v" &&
                u.tls_settings.ca_certificate_file == "/c/ca@x.pem" &&
                u.tls_settings.certificate_file == "/c@d/e.pem";
       }},
      {"amqps://h?cacertfile=/ca@h:1",
       [](const BrokerUri& u) {
         return u.host == "h" && u.tls_settings.ca_certificate_file == "/ca@h:1";
       }},
      {"amqps://h?verify=verify_peer&server_name_indication=disable",
       [](const BrokerUri& u) {
         return u.tls_settings.verify_peer && !u.tls_settings.send_server_name &&
                !u.tls_settings.server_name;
       }},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_broker_uri(c.uri);
    ASSERT_TRUE(parsed) << c.uri << ": " << parsed.error().text;
    EXPECT_TRUE(c.check(*parsed)) << c.uri;
  }
}

TEST(BrokerUri, RefusalsNameTheParameter) {
  const std::string known =
      " (known: heartbeat, connection_timeout, channel_max, frame_max, cacertfile, certfile, "
      "keyfile, verify, server_name_indication)";
  const struct {
    const char* uri;
    std::string error;
  } cases[] = {
      {"amqp://h?hearbeat=5", "unknown query parameter \"hearbeat\"" + known},
      {"amqp://h?auth_mechanism=plain", "unknown query parameter \"auth_mechanism\"" + known},
      {"amqp://h?x%1b%5b2J=1", "unknown query parameter \"x\\x1b[2J\"" + known},
      {"amqp://h?heartbeat=5&heartbeat=6", "query parameter \"heartbeat\" is given twice"},
      {"amqp://h?heartbeat", "query parameter \"heartbeat\" has no value"},
      {"amqp://h?heartbeat=", "query parameter \"heartbeat\" has no value"},
      {"amqp://h?heartbeat=ten",
       "query parameter \"heartbeat\" must be a whole number of seconds from 0 to 65535, not "
       "\"ten\""},
      {"amqp://h?heartbeat=65536",
       "query parameter \"heartbeat\" must be a whole number of seconds from 0 to 65535, not "
       "\"65536\""},
      {"amqp://h?heartbeat=-1",
       "query parameter \"heartbeat\" must be a whole number of seconds from 0 to 65535, not "
       "\"-1\""},
      {"amqp://h?connection_timeout=0",
       "query parameter \"connection_timeout\" must be a whole number of milliseconds, at least "
       "1, not \"0\""},
      {"amqp://h?channel_max=70000",
       "query parameter \"channel_max\" must be a whole number from 0 to 65535, not \"70000\""},
      {"amqp://h?frame_max=4095",
       "query parameter \"frame_max\" must be a whole number of bytes, at least 4096, not "
       "\"4095\""},
      {"amqps://h?verify=yes",
       "query parameter \"verify\" must be verify_peer or verify_none, not \"yes\""},
      {"amqps://h?server_name_indication=a%20b",
       "query parameter \"server_name_indication\" must be a host name or disable, not \"a b\""},
      {"amqp://h?cacertfile=/ca.pem",
       "query parameter \"cacertfile\" applies to amqps:// URIs only"},
      {"amqps://h?keyfile=/k.pem", "query parameter \"keyfile\" needs \"certfile\""},
      {"amqp://h?heartbeat=%zz", "malformed percent-encoding in the query"},
      {"amqp://h?heartbeat=5#x", "a fragment ('#') has no meaning in an AMQP URI"},
      // A NUL would end the path early: another file than the one written.
      {"amqps://h?cacertfile=/etc/ca.pem%00.evil",
       "query parameter \"cacertfile\" must be a file path without a NUL byte (%00), not "
       "\"/etc/ca.pem\\x00.evil\""},
      {"amqps://h?certfile=%00",
       "query parameter \"certfile\" must be a file path without a NUL byte (%00), not "
       "\"\\x00\""},
      {"amqp://u:p%00w@h/v", "a NUL byte (%00) in the user, password, host or vhost"},
      // Bytes that are not UTF-8 are quoted escaped (they once stopped the
      // program in the formatting library), and a cut never splits a
      // character.
      {"amqp://h?%ee=1", "unknown query parameter \"\\xee\"" + known},
      {"amqps://h?verify=%ff%c3%a9",
       "query parameter \"verify\" must be verify_peer or verify_none, not \"\\xffé\""},
      {"amqp://h/v%00x", "a NUL byte (%00) in the user, password, host or vhost"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_broker_uri(c.uri);
    ASSERT_FALSE(parsed) << c.uri;
    EXPECT_EQ(parsed.error().text, "invalid AMQP URI: " + c.error) << c.uri;
  }
}

// A password pasted with a raw '?' is never read as the start of a query:
// the URI is refused as a whole, and nothing of the password is quoted.
TEST(BrokerUri, APasswordIsNeverQuoted) {
  const char* uris[] = {
      "amqp://user:5672?s3cret@host",
      "amqp://user:pa?s3cret@host:5672/v?heartbeat=5",
      "amqp://user:pa#s3cret@host?heartbeat=x",
  };
  for (const char* uri : uris) {
    const auto parsed = parse_broker_uri(uri);
    ASSERT_FALSE(parsed) << uri;
    EXPECT_EQ(parsed.error().text,
              "invalid AMQP URI (expected amqp://user:password@host:port/vhost)")
        << uri;
  }
}

TEST(BrokerUri, MaskingKeepsTheQuery) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"amqp://u:pw@h:5672/v?heartbeat=10", "amqp://u:***@h:5672/v?heartbeat=10"},
      {"amqps://u:p?w@h?cacertfile=/ca.pem&verify=verify_none",
       "amqps://u:***@h?cacertfile=/ca.pem&verify=verify_none"},
      {"amqp://h?heartbeat=5,amqp://u:pw@h2?heartbeat=5",
       "amqp://h?heartbeat=5,amqp://u:***@h2?heartbeat=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvane_common::mask_url_password(c.uri), c.shown);
}

}  // namespace
