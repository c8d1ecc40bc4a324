// Settings of `alert-feed serve`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "replay_frames.h"

namespace alert_feed {

struct ServeOptions {
  std::string host = "127.0.0.1";                     // an IP address to listen on
  std::uint16_t port = 8080;                          // 0: let the system pick a free port
  double alerts_per_second = 1.0;                     // per client
  std::optional<std::string> api_key;                 // when set, upgrades must carry it
  std::uint64_t seed = 1;                             // every client sees the same sequence
  std::chrono::milliseconds ping_interval{15'000};    // 0: never
  std::chrono::milliseconds status_interval{30'000};  // 0: never
  unsigned news_every = 4;  // a NewsContext after every Nth alert; 0: never
  // When set (--file), each client gets these frames, in order and at their
  // due times, in place of generated alerts and news; then no more.
  std::shared_ptr<const std::vector<ReplayFrame>> replay;
};

}  // namespace alert_feed
