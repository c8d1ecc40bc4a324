// AmqpPublisher: a blocking AMQP 0-9-1 publisher over rabbitmq-c, with
// publisher confirms, for `alert-feed publish`.
//
// One connection with one channel (number 1). After `connect` the caller
// declares the exchange, then publishes; every published message is
// counted as outstanding until the broker confirms (ack) or refuses (nack)
// it. Error texts never contain the URL's password.
//
// Thread safety: none; one thread uses the object (rabbitmq-c connections
// are single-threaded). Move-only; the destructor closes the channel and the
// connection cleanly when they are still open.
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace alert_feed {

// Failures are texts ready to be shown (passwords already masked).
template <class T>
using Result = boost::system::result<T, std::string>;

class AmqpPublisher {
 public:
  // Connects to the broker named by an AMQP URI
  // ("amqp[s]://user:password@host:port/vhost"; an empty vhost means "/"),
  // logs in, opens channel 1 and turns on publisher confirms. amqps URLs
  // verify the broker's certificate and host name against the system's
  // trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured).
  static Result<AmqpPublisher> connect(const std::string& url, std::chrono::seconds timeout);

  AmqpPublisher(AmqpPublisher&&) noexcept;
  AmqpPublisher& operator=(AmqpPublisher&&) noexcept;
  ~AmqpPublisher();

  // exchange.declare: type fanout, durable, not auto-delete, not internal,
  // no arguments. An existing exchange of another type or other flags fails
  // with the broker's PRECONDITION_FAILED text.
  Result<void> declare_fanout_exchange(std::string_view exchange);

  // basic.publish with routing key "" and content type application/json.
  // Does not wait for the confirm.
  Result<void> publish(std::string_view exchange, std::string_view body);

  // Handles confirms (and any other frame) that arrive within `timeout`
  // (zero: only what is already there). Fails when the broker closed the
  // channel or the connection.
  Result<void> poll(std::chrono::milliseconds timeout);

  std::uint64_t published() const noexcept;
  std::uint64_t acked() const noexcept;
  std::uint64_t nacked() const noexcept;
  std::uint64_t outstanding() const noexcept { return published() - acked() - nacked(); }

 private:
  struct State;
  explicit AmqpPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace alert_feed
