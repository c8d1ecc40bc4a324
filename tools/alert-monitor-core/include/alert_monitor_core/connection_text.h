// Short texts about a broker connection for the screen: where it goes and
// why it failed. Neither ever carries the URL's user name or password.
#pragma once

#include <string>
#include <string_view>

namespace alert_monitor_core::connection_text {

// "host:port" of an amqp:// or amqps:// URL (of its first node, for a list):
// the port written in the URL, else 5672 (amqp) or 5671 (amqps). The host is
// read after the password has been masked, so no part of a password, however
// odd, can pass for the host. Text that is no such URL gives "the broker".
std::string amqp_target(std::string_view url);

// A few words from a broker error text for the screen: the innermost cause
// (the part after the last ": " outside parentheses), without a trailing
// "(os error N)", its first letter in lower case when it starts a word.
// "RabbitMQ error: Failed to connect: connection to h:5672 failed:
// Connection refused (os error 111)" gives "connection refused".
std::string broker_failure_reason(std::string_view text);

}  // namespace alert_monitor_core::connection_text
