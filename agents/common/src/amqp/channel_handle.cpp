/*
 * Queues the broker-side close of a channel without waiting for it, unless the channel is already
 * Closed.
 */
#include "channel_handle.h"

#include "session.h"

namespace zorvane_common::amqp::detail {

ChannelHandle::~ChannelHandle() {
  if (channel_->state.load() == ChannelState::Closed) return;
  // The closure holds its own reference to the channel, since this handle is gone when it runs.
  core_->run_detached([channel = channel_](Session& session) { session.close_channel(*channel); });
}

}  // namespace zorvane_common::amqp::detail
