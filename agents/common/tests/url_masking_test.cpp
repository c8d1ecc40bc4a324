#include "zorvane_common/url_masking.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"amqp://guest:guest@localhost:5672/%2f", "amqp://guest:***@localhost:5672/%2f"},
      {"amqps://u:p@w:rd@host/vh", "amqps://u:***@host/vh"},
      {"amqp://user@host:5672", "amqp://user@host:5672"},
      {"amqp://host:5672/vhost", "amqp://host:5672/vhost"},
      {"amqp://u:pw@host?x=a@b:c", "amqp://u:***@host?x=a@b:c"},
      {"amqp://u:@host", "amqp://u:***@host"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvane_common::mask_url_password(c.url), c.shown) << c.url;
  }
}

}  // namespace
