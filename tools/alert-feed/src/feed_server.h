// `alert-feed serve`: a WebSocket alert server for demonstrations and tests.
#pragma once

#include "serve_options.h"

namespace alert_feed {

// Listens on options.host:options.port, prints "listening on HOST:PORT" (the
// port actually bound) as one line on standard output, serves every client
// that connects (see feed_session.h), and returns after SIGINT or SIGTERM
// once the clients have been closed (a second signal, or 5 seconds, cut the
// wait short). Logs to the default spdlog logger. Returns the process exit
// status: 0 after a signal, 1 when the address cannot be bound.
int run_feed_server(const ServeOptions& options);

}  // namespace alert_feed
