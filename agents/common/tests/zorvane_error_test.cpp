#include <gtest/gtest.h>

#include "zorvane_common/error.h"

namespace {

using namespace zorvane_common::error;

TEST(ZorvaneError, DisplayDebugAndCauseOfEveryVariant) {
  const std::error_code not_found(ENOENT, std::system_category());
  const struct {
    ZorvaneError error;
    const char* display;
    const char* debug;
    std::optional<std::string> cause;
  } cases[] = {
      {ConfigError{"bad"}, "Configuration error: bad", R"(ConfigError("bad"))", std::nullopt},
      {RabbitMQError{"Failed to connect: x"}, "RabbitMQ error: Failed to connect: x",
       R"(RabbitMQError("Failed to connect: x"))", std::nullopt},
      {WebSocketError{"w"}, "WebSocket error: w", R"(WebSocketError("w"))", std::nullopt},
      {SerializationError{{"missing field `a`"}}, "Serialization error: missing field `a`",
       R"(SerializationError(JsonReaderError { message: "missing field `a`" }))",
       "missing field `a`"},
      {TomlError{{"expected `=` at line 1"}}, "TOML parse error: expected `=` at line 1",
       R"(TomlError(TomlReaderError { message: "expected `=` at line 1" }))",
       "expected `=` at line 1"},
      {IoError{not_found}, "IO error: No such file or directory (os error 2)",
       R"(IoError(Os { code: 2, category: "system", message: "No such file or directory" }))",
       "No such file or directory (os error 2)"},
      {AsyncError{"a"}, "Async error: a", R"(AsyncError("a"))", std::nullopt},
      {HealthCheckError{"h"}, "Health check failed: h", R"(HealthCheckError("h"))", std::nullopt},
      {ProcessingError{"p"}, "Message processing error: p", R"(ProcessingError("p"))",
       std::nullopt},
      {ChannelError{"c"}, "Channel error: c", R"(ChannelError("c"))", std::nullopt},
      {Other{"o"}, "Unknown error: o", R"(Other("o"))", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause) << c.display;
  }
}

TEST(ZorvaneError, NestedFailuresRepeatThePrefix) {
  const ZorvaneError inner = RabbitMQError{"Failed to reconnect to RabbitMQ: refused"};
  const ZorvaneError outer =
      RabbitMQError{"Failed to create replacement channel for slot 0: " + inner.message()};
  EXPECT_EQ(outer.message(),
            "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: "
            "Failed to reconnect to RabbitMQ: refused");
  EXPECT_NE(outer.get_if<RabbitMQError>(), nullptr);
  // The broker's reply code rides along, outside the texts.
  const ZorvaneError coded = RabbitMQError{"Failed to start consuming: x", 404};
  EXPECT_EQ(coded.reply_code(), 404);
  EXPECT_EQ(coded.message(), "RabbitMQ error: Failed to start consuming: x");
  EXPECT_EQ(outer.reply_code(), 0);
  EXPECT_EQ(ZorvaneError(ConfigError{"c"}).reply_code(), 0);
  EXPECT_EQ(outer.get_if<ConfigError>(), nullptr);
}

TEST(ZorvaneError, DebugFormEscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(ZorvaneError(RabbitMQError{"say \"hi\"\\ \n\t\r\x01\x7f end"}).message(),
            "RabbitMQ error: say \"hi\"\\ \n\t\r\x01\x7f end");
  EXPECT_EQ(ZorvaneError(RabbitMQError{"say \"hi\"\\ \n\t\r\x01\x7f end"}).debug(),
            R"(RabbitMQError("say \"hi\"\\ \n\t\r\u{1}\u{7f} end"))");
  EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
