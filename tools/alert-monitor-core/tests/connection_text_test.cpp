// The broker's target and failure reason as the screen shows them: the
// target never carries any part of the credentials.
#include "alert_monitor_core/connection_text.h"

#include <gtest/gtest.h>

#include <string>

namespace alert_monitor_core::connection_text {
namespace {

TEST(ConnectionText, AmqpTargetIsHostAndPortOnly) {
  const struct {
    const char* url;
    const char* target;
  } cases[] = {
      {"amqp://guest:guest@127.0.0.1:5672/%2f", "127.0.0.1:5672"},
      {"amqp://rabbit.internal", "rabbit.internal:5672"},
      {"amqps://u:p@rabbit.internal/vhost", "rabbit.internal:5671"},
      {"amqp://u:p@[::1]:5673/", "[::1]:5673"},
      {"amqp://u:p@[::1]/", "[::1]:5672"},
      {"amqp://u:p@host:/", "host:5672"},
      {"amqp://host:5672?heartbeat=10", "host:5672"},
      // A password with '@', '/' and ':' in it, unencoded as users paste them.
      {"amqp://user:p@ss/w:rd@broker:5672/v", "broker:5672"},
      {"amqp://a:b@n1:5672/v,amqp://c:d@n2:5672/v", "n1:5672"},
      {"not a url", "the broker"},
      {"", "the broker"},
      {"amqp://", "the broker"},
      {"amqp://u:p@[::1/", "the broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string target = amqp_target(c.url);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(target.find("ss/w"), std::string::npos);
  }
}

TEST(ConnectionText, BrokerReasonIsTheInnermostCause) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"RabbitMQ error: Failed to reconnect to RabbitMQ: connection to 127.0.0.1:5672 failed: "
       "Connection refused (os error 111)",
       "connection refused"},
      {"RabbitMQ error: Failed to connect: no answer within 10000 ms", "no answer within 10000 ms"},
      {"connection is not open (state: closed, reason: CONNECTION_FORCED - shutdown)",
       "connection is not open (state: closed, reason: CONNECTION_FORCED - shutdown)"},
      {"RabbitMQ error: NOT_FOUND - no queue 'q'", "NOT_FOUND - no queue 'q'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(broker_failure_reason(c.text), c.reason);
  }
}

}  // namespace
}  // namespace alert_monitor_core::connection_text
