// The text handling around the WebSocket consumer that needs no network: the
// URL split, the api_key mask and the log throttle.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_core/ws_url.h"

namespace alert_monitor_core::ws_consumer {
namespace {

struct MaskCase {
  std::string url;
  std::string masked;
};

TEST(ApiKeyMask, ReplacesEveryApiKeyValueAndNothingElse) {
  const MaskCase cases[] = {
      {"ws://h/alerts?api_key=secret", "ws://h/alerts?api_key=***"},
      {"ws://h/alerts?x=1&api_key=secret", "ws://h/alerts?x=1&api_key=***"},
      {"ws://h/?api_key=secret&x=1", "ws://h/?api_key=***&x=1"},
      {"wss://h/?api_key=a%26b%23c", "wss://h/?api_key=***"},
      // An unencoded '#' does not end the masked value.
      {"ws://h/?api_key=abc#def&y=2", "ws://h/?api_key=***&y=2"},
      {"ws://h/?api_key=", "ws://h/?api_key=***"},
      {"ws://h/?api_key=one&api_key=two", "ws://h/?api_key=***&api_key=***"},
      {"ws://h/?my_api_key=v&api_keys=w", "ws://h/?my_api_key=v&api_keys=w"},
      {"ws://h/alerts", "ws://h/alerts"},
      {"ws://h/api_key=x", "ws://h/api_key=x"},
      {"not a url?api_key=k", "not a url?api_key=***"},
      // The name as the server reads it: percent-decoded.
      {"ws://h/?api%5Fkey=secret", "ws://h/?api%5Fkey=***"},
      {"ws://h/?x=1&%61%70%69%5f%6B%65%79=secret&y=2", "ws://h/?x=1&%61%70%69%5f%6B%65%79=***&y=2"},
      {"ws://h/?x=a?api%5Fkey=secret", "ws://h/?x=a?api%5Fkey=***"},
      {"ws://h/?api%5Fkeys=v&api%5Fke=w&api%5=z", "ws://h/?api%5Fkeys=v&api%5Fke=w&api%5=z"},
      {"ws://h/?api_key&x=1", "ws://h/?api_key&x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.url), c.masked) << c.url;
}

// What the log and the banner show of a WebSocket URL: neither the password
// nor the key, even when one could be mistaken for part of the other.
TEST(UrlSecretsMask, HidesPasswordAndApiKey) {
  const MaskCase cases[] = {
      {"ws://127.0.0.1:8080/alerts?api_key=k", "ws://127.0.0.1:8080/alerts?api_key=***"},
      {"wss://user:pw@h:443/alerts?api_key=k&x=1", "wss://user:***@h:443/alerts?api_key=***&x=1"},
      {"ws://user:pa?ss@h/alerts", "ws://user:***@h/alerts"},
      {"ws://user:p?api_key=x&y@h/a?api_key=k", "ws://user:***@h/a?api_key=***"},
      // An '@' or ':' in a key is not taken for the end of a password.
      {"ws://h:8080/alerts?api_key=a:b@cd", "ws://h:8080/alerts?api_key=***"},
      {"ws://u:pw@h/alerts?api%5Fkey=k", "ws://u:***@h/alerts?api%5Fkey=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_secrets(c.url), c.masked) << c.url;
}

TEST(WsUrl, SplitsWhatTheConnectionNeeds) {
  struct Case {
    std::string url;
    bool tls;
    bool host_is_name;
    std::string host, port, host_header, target;
  };
  const Case cases[] = {
      {"ws://example.com/alerts?api_key=k", false, true, "example.com", "80", "example.com",
       "/alerts?api_key=k"},
      {"wss://example.com", true, true, "example.com", "443", "example.com", "/"},
      {"ws://127.0.0.1:9001?api_key=k#frag", false, false, "127.0.0.1", "9001", "127.0.0.1:9001",
       "/?api_key=k"},
      {"wss://[::1]:8443/x", true, false, "::1", "8443", "[::1]:8443", "/x"},
      {"WSS://Example.com/", true, true, "Example.com", "443", "Example.com", "/"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_ws_url(c.url);
    ASSERT_TRUE(endpoint.has_value()) << c.url;
    EXPECT_EQ(endpoint->tls, c.tls) << c.url;
    EXPECT_EQ(endpoint->host_is_name, c.host_is_name) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
  }
}

// The refusal says what is wrong in its own words and shows the URL with its
// secrets masked and its controls escaped.
TEST(WsUrl, RejectsWhatCannotBeConnectedToSayingWhy) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "Invalid WebSocket URL: it is empty"},
      {"http://h/?api_key=secret",
       R"(Invalid WebSocket URL "http://h/?api_key=***": it must start with ws:// or wss://)"},
      {"ws:/path?api_key=secret",
       R"(Invalid WebSocket URL "ws:/path?api_key=***": it must start with ws:// or wss://)"},
      {"example.com?api%5Fkey=secret",
       R"(Invalid WebSocket URL "example.com?api%5Fkey=***": it must start with ws:// or wss://)"},
      {"ws://?api_key=secret", R"(Invalid WebSocket URL "ws://?api_key=***": no host)"},
      {"wss://u:secret@/x", R"(Invalid WebSocket URL "wss://u:***@/x": no host)"},
      {"ws://h:/x?api_key=secret", R"(Invalid WebSocket URL "ws://h:/x?api_key=***": empty port)"},
      {"ws://h/ x?api_key=secret",
       R"(Invalid WebSocket URL "ws://h/ x?api_key=***": it is not a valid URL)"},
      {"ws://h/\x1b[2J", R"(Invalid WebSocket URL "ws://h/\x1b[2J": it is not a valid URL)"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_ws_url(c.url);
    ASSERT_FALSE(endpoint.has_value()) << c.url;
    EXPECT_EQ(endpoint.error(), c.error);
  }
}

// One kind of line at most once per interval; the next line written counts
// the ones dropped in between.
TEST(LogThrottle, AdmitsOneLinePerIntervalAndCountsTheRest) {
  using namespace std::chrono_literals;
  LogThrottle throttle(1s);
  const LogThrottle::Clock::time_point t0{};
  const struct {
    LogThrottle::Clock::duration at;
    std::optional<std::uint64_t> admitted;  // dropped count carried, or none
  } steps[] = {
      {0ms, 0},    {1ms, std::nullopt}, {999ms, std::nullopt}, {1000ms, 2}, {1500ms, std::nullopt},
      {5000ms, 1}, {6000ms, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(throttle.admit(t0 + step.at), step.admitted) << step.at.count();
  }
  EXPECT_EQ(suppressed_note(0), "");
  EXPECT_EQ(suppressed_note(3), " (3 similar messages suppressed)");

  LogThrottle every_line(0s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(every_line.admit(t0), 0u);
}

}  // namespace
}  // namespace alert_monitor_core::ws_consumer
