/*
 * Opens connections and channels by handing closures to the core's I/O thread and awaiting their
 * results. A failure at any step returns as an error in the Result. Each successful open passes
 * the core on to the new handle, which keeps the I/O thread running.
 */
#include "zorvane_common/amqp/connection.h"

#include "channel_handle.h"
#include "connection_core.h"
#include "session.h"
#include "zorvane_common/amqp/broker_uri.h"

namespace zorvane_common::amqp {

namespace asio = boost::asio;

asio::awaitable<Result<Connection>> Connection::open(std::string uri, ConnectionOptions options) {
  auto parsed = parse_broker_uri(uri);
  if (!parsed) co_return parsed.error();
  // What the URI asks for wins over the caller's defaults.
  if (parsed->heartbeat) options.heartbeat = parsed->heartbeat;
  if (parsed->connection_timeout) options.connect_timeout = *parsed->connection_timeout;
  // The URI's overrides must be merged by now, because the core keeps its own const copy of the
  // options.
  auto core = detail::ConnectionCore::start(options);
  if (!core) co_return core.error();
  auto connect = [uri = std::move(*parsed), options](detail::Session& session) {
    return session.connect(uri, options);
  };
  // If the caller stops waiting, the core is released here: that stops the
  // attempt, and its thread ends by itself.
  Result<void> cancelled = ClientError{"connection attempt cancelled"};
  auto connected =
      co_await (*core)->run_abandonable<Result<void>>(std::move(connect), std::move(cancelled));
  // Returning here drops the only handle on the core, which stops its thread.
  if (!connected) co_return connected.error();
  co_return Connection(std::move(*core));
}

ConnectionState Connection::state() const noexcept {
  return core_->state();
}

bool Connection::is_open() const noexcept {
  return state() == ConnectionState::Connected;
}

int Connection::heartbeat_seconds() const noexcept {
  return core_->heartbeat_seconds();
}

asio::awaitable<Result<Channel>> Connection::create_channel() const {
  // This copy keeps the core alive across the wait, even if the Connection is destroyed meanwhile;
  // the channel's handle then takes it over.
  auto core = core_;
  auto opened = co_await core->run<Result<std::shared_ptr<detail::ChannelShared>>>(
      [](detail::Session& session) { return session.open_channel(); });
  if (!opened) co_return opened.error();
  co_return Channel(std::make_shared<detail::ChannelHandle>(std::move(core), std::move(*opened)));
}

}  // namespace zorvane_common::amqp
