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
      {"amqp://u:pw@[::1]:5672/v", "amqp://u:***@[::1]:5672/v"},
      // Pasted unencoded: the URL is refused later, but is shown masked.
      {"amqp://user:pa/ss#w?rd@host:5672/vhost", "amqp://user:***@host:5672/vhost"},
      // A cluster: every node's password.
      {"amqp://a:one@h1:5672/v,amqps://b:two@h2/v,amqp://h3",
       "amqp://a:***@h1:5672/v,amqps://b:***@h2/v,amqp://h3"},
      {"amqp://a:x,y@h1/v,amqp://b:z@h2", "amqp://a:***@h1/v,amqp://b:***@h2"},
      {"user:secret@host", "user:***@host"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvane_common::mask_url_password(c.url), c.shown) << c.url;
  }
}

// Whatever a user pastes, the password's bytes are not in what is shown.
TEST(MaskUrlPassword, NoPasswordByteSurvives) {
  const char* passwords[] = {
      "pa/ss#w?rd", "p@ss/w@rd",  "p@host:5672/x", "a:b:c",        "#?/@", "x@y",          "@@",
      "p%40ss",     "with space", "p,amqp",        "?api_key=1&x", "]@[",  "\x1b]0;t\x07",
  };
  const char* shapes[] = {
      "amqp://user:{}@broker:5672/vhost",
      "amqps://user:{}@broker/",
      "amqp://user:{}@broker",
      "amqp://user:{}@10.0.0.1:5672/v?heartbeat=10",
      "amqp://n1:5672/v,amqp://user:{}@broker:5672/v",
      "amqp://user:{}@broker/v@x",
      "ws://user:{}@h/alerts?api_key=k",
  };
  for (const std::string password : passwords) {
    for (const std::string shape : shapes) {
      std::string url = shape;
      url.replace(url.find("{}"), 2, password);
      const std::string shown = zorvane_common::mask_url_password(url);
      EXPECT_EQ(shown.find(password), std::string::npos) << url << " -> " << shown;
      EXPECT_NE(shown.find(":***@"), std::string::npos) << url << " -> " << shown;
    }
  }
}

}  // namespace
