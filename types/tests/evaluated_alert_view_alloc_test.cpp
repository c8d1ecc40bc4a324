// The viewing decode allocates nothing once the thread's parser is warm.
// Allocations are counted by this binary's own operator new, on this thread
// only (gtest's own threads, if any, do not disturb the count).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "support/json_test_message.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace {
thread_local std::size_t allocations = 0;

// Counts first, then allocates. malloc(0) may return null, which would look like exhausted memory,
// so a request for 0 bytes asks for 1. Failure must throw, because plain operator new may not
// return null.
void* counted_allocation(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replaces the program-wide operator, so allocations inside the decoder are counted as well. The
// delete operators below have to be replaced along with it, as memory from malloc must go back
// through free.
void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
// Does not go through counted_allocation: that one throws on failure, and an exception leaving a
// noexcept function ends the program. This form reports failure as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using zorvane_test::JsonMessage;
using namespace zorvane_types_alerts;

TEST(EvaluatedAlertViewAllocations, WarmDecodeAllocatesNothing) {
  // Every text-holding key present, lists longer than they are kept.
  const std::string body =
      JsonMessage{
          {"symbol", R"("ABCD")"},
          {"timestamp", R"("2024-03-01T14:30:00Z")"},
          {"alert_type", R"("top_reversal")"},
          {"price", "12.5"},
          {"volume", "150000"},
          {"volume_ratio", "3.2"},
          {"session", R"("regular")"},
          {"details", R"({"type":"top_reversal","tier":"strong","gain_from_recent_low_pct":40.5,
             "hod":5.5,"hod_breaks":7,"signals":["a","b","c","d","e","f","g","h","i","j","k",
             "l","m","n","o","p","q","r"],"rsi":81.2,"message":"fading"})"},
          {"data_source", R"("polygon")"},
          {"quality_tier", R"("A")"},
          {"company_name", R"("Abcd Corp.")"},
          {"industry", R"("Software")"},
          {"sector", R"("Technology")"},
          {"country", R"("United States")"},
          {"watchlist_source", R"("gainers")"},
          {"breaking_news_keywords", R"(["fda","contract"])"},
          {"news_headline", R"("Abcd wins \"big\" contract")"},
          {"subscription_type", R"("premium")"},
          {"recommendation", R"("TAKE")"},
          {"confidence_score", "0.82"},
          {"reasoning", R"(["volume confirms","rsi high","gap"])"},
          {"evaluation_latency_us", "1500"},
      }
          .json();
  std::size_t signals = 0;
  const auto count_signals = [&](const EvaluatedAlertView& alert) {
    signals += std::get<TopReversalView>(alert.enriched.alert.details).signals.size();
  };
  ASSERT_TRUE(decode_evaluated_alert_view(body, count_signals).has_value());  // warms the parser

  // Read after the body is built and the first decode is done, both of which may allocate, so that
  // just the 100 decodes below fall inside the measured span.
  const std::size_t before = allocations;
  for (int i = 0; i < 100; ++i) {
    if (!decode_evaluated_alert_view(body, count_signals).has_value()) FAIL();
  }
  EXPECT_EQ(allocations - before, 0u);
  // One warm-up call plus 100 in the loop make 101, and each keeps 16 of the 18 signals in the
  // body, so 1616 in total. A skipped callback would lower the sum.
  EXPECT_EQ(signals, 101u * 16u);
}

}  // namespace
