// The reference for bench/broker_flow: the fastest consumer there is. It
// consumes one queue with bare rabbitmq-c and acknowledges every delivery
// one by one, without decoding the body or drawing anything.
//
// Usage: bare_amqp_consumer --queue NAME [--prefetch N] [--host H] [--port P]
//
// Prints "ready" once the broker has accepted the consumer, and on SIGTERM or
// SIGINT "consumed N" with the number of deliveries acknowledged.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bare_amqp_consumer: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string queue;
  std::string host = "127.0.0.1";
  int port = 5672;
  int prefetch = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--queue")
      queue = argv[i + 1];
    else if (option == "--prefetch")
      prefetch = std::atoi(argv[i + 1]);
    else if (option == "--host")
      host = argv[i + 1];
    else if (option == "--port")
      port = std::atoi(argv[i + 1]);
    else
      fail("unknown option");
  }
  if (queue.empty()) fail("--queue is required");
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr || amqp_socket_open(socket, host.c_str(), port) != AMQP_STATUS_OK) {
    fail("cannot connect");
  }
  if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
          .reply_type != AMQP_RESPONSE_NORMAL) {
    fail("login failed");
  }
  amqp_channel_open(conn, 1);
  amqp_basic_qos(conn, 1, 0, static_cast<uint16_t>(prefetch), 0);
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                     amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) fail("basic.consume failed");
  std::printf("ready\n");
  std::fflush(stdout);

  unsigned long long consumed = 0;
  while (!stop_requested) {
    // A short deadline, so that a stop request is noticed when idle.
    timeval deadline{0, 100000};
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    const amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &deadline, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        reply.library_error == AMQP_STATUS_TIMEOUT) {
      continue;
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("consume failed");
    if (amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) != AMQP_STATUS_OK) fail("ack failed");
    amqp_destroy_envelope(&envelope);
    ++consumed;
  }
  std::printf("consumed %llu\n", consumed);
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}
