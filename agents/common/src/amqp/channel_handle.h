// ChannelHandle: what a Channel handle holds. Its last copy going away
// closes the channel at the broker, on the connection's I/O thread.
#pragma once

#include <memory>

#include "channel_shared.h"
#include "connection_core.h"

namespace zorvane_common::amqp::detail {

// The shared inside of a Channel handle. Releasing the last one closes the
// channel at the broker.
class ChannelHandle {
 public:
  ChannelHandle(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelShared> channel)
      : core_(std::move(core)), channel_(std::move(channel)) {}
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;
  ~ChannelHandle();

  ConnectionCore& core() const noexcept { return *core_; }
  const std::shared_ptr<ConnectionCore>& core_ptr() const noexcept { return core_; }
  const std::shared_ptr<ChannelShared>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<ChannelShared> channel_;
};

}  // namespace zorvane_common::amqp::detail
