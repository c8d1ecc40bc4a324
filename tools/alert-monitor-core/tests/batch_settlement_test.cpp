#include "batch_settlement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using alert_monitor_core::consumer::settle_batch;
using alert_monitor_core::consumer::Settlement;

struct FakeDelivery {
  std::uint64_t delivery_tag;
  bool decodes;
};

constexpr auto ACK = Settlement::Kind::AckThrough;
constexpr auto REJECT = Settlement::Kind::Reject;

// Every delivery is handled once, in order, and the broker hears of runs of
// accepted ones as one multiple ack that never covers a rejected one.
TEST(BatchSettlement, RunsAreAcknowledgedTogetherAndFailuresRejectedAlone) {
  struct Case {
    std::string name;
    std::vector<FakeDelivery> batch;
    std::vector<Settlement> expected;
  };
  const std::vector<Case> cases = {
      {"empty batch", {}, {}},
      {"one decoded", {{7, true}}, {{ACK, 7}}},
      {"all decoded", {{1, true}, {2, true}, {3, true}}, {{ACK, 3}}},
      {"one bad", {{4, false}}, {{REJECT, 4}}},
      {"bad in the middle",
       {{1, true}, {2, true}, {3, false}, {4, true}, {5, true}},
       {{ACK, 2}, {REJECT, 3}, {ACK, 5}}},
      {"bad first and last",
       {{1, false}, {2, true}, {3, false}},
       {{REJECT, 1}, {ACK, 2}, {REJECT, 3}}},
      {"bad ones in a row",
       {{9, true}, {10, false}, {11, false}},
       {{ACK, 9}, {REJECT, 10}, {REJECT, 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> handled;
    std::vector<Settlement> settled;
    settle_batch(
        std::span<const FakeDelivery>(c.batch),
        [&](const FakeDelivery& delivery) {
          handled.push_back(delivery.delivery_tag);
          return delivery.decodes;
        },
        [&](const Settlement& settlement) { settled.push_back(settlement); });
    EXPECT_EQ(settled, c.expected);
    ASSERT_EQ(handled.size(), c.batch.size());
    for (std::size_t i = 0; i < handled.size(); ++i) EXPECT_EQ(handled[i], c.batch[i].delivery_tag);
  }
}

}  // namespace
