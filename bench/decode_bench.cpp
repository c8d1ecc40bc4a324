// Decoding throughput of evaluated alerts, over a deterministic corpus of
// realistic messages (alert_feed::SampleAlerts: all six kinds, 1 to 1.5 KB).
//
// Each iteration handles the whole corpus once. Reported in one run:
//   BM_BareDomParse      simdjson DOM parse of padded input, nothing read:
//                        the reference (bytes/s).
//   BM_BareDomParseCopy  the same from unpadded input, which the parser first
//                        copies into its own padded buffer, as the decoders do.
//   BM_FromJsonBytes     EvaluatedAlert::from_json_bytes (bytes/s, messages/s).
//   BM_DecodeAndBuildRow from_json_bytes plus AlertRow::from_evaluated
//                        (messages/s).
//   BM_DecodeViewAndBuildRow  decode_evaluated_alert_view plus from_evaluated
//                        of the view (messages/s), the broker path of one
//                        alert as the consumer runs it.
// Compare BM_FromJsonBytes with BM_BareDomParse: the decoders aim at no less
// than half the bare parse throughput.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alert_feed/sample_alerts.h"
#include "alert_monitor_core/row_builder.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace {

constexpr std::size_t CORPUS_SIZE = 1000;

struct Corpus {
  std::vector<std::string> texts;
  std::vector<simdjson::padded_string> padded;
  std::int64_t bytes = 0;

  Corpus() : texts(alert_feed::SampleAlerts(1).evaluated_alert_corpus(CORPUS_SIZE)) {
    for (const std::string& text : texts) {
      padded.emplace_back(text);
      bytes += static_cast<std::int64_t>(text.size());
    }
  }
};

const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

void report(benchmark::State& state) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * corpus().bytes);
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(corpus().texts.size()));
}

void BM_BareDomParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const simdjson::padded_string& text : corpus().padded) {
      simdjson::dom::element root;
      if (parser.parse(text).get(root) != simdjson::SUCCESS) std::abort();
      benchmark::DoNotOptimize(root);
    }
  }
  report(state);
}
BENCHMARK(BM_BareDomParse);

void BM_BareDomParseCopy(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const std::string& text : corpus().texts) {
      simdjson::dom::element root;
      if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) {
        std::abort();
      }
      benchmark::DoNotOptimize(root);
    }
  }
  report(state);
}
BENCHMARK(BM_BareDomParseCopy);

void BM_FromJsonBytes(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : corpus().texts) {
      auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(text);
      if (!alert) std::abort();
      benchmark::DoNotOptimize(alert);
    }
  }
  report(state);
}
BENCHMARK(BM_FromJsonBytes);

void BM_DecodeAndBuildRow(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : corpus().texts) {
      const auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(text);
      if (!alert) std::abort();
      auto row = alert_monitor_core::formatter::from_evaluated(*alert);
      benchmark::DoNotOptimize(row);
    }
  }
  report(state);
}
BENCHMARK(BM_DecodeAndBuildRow);

void BM_DecodeViewAndBuildRow(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : corpus().texts) {
      alert_monitor_core::formatter::AlertRow row;
      const auto decoded = zorvane_types_alerts::decode_evaluated_alert_view(
          text, [&](const zorvane_types_alerts::EvaluatedAlertView& alert) {
            row = alert_monitor_core::formatter::from_evaluated(alert);
          });
      if (!decoded) std::abort();
      benchmark::DoNotOptimize(row);
    }
  }
  report(state);
}
BENCHMARK(BM_DecodeViewAndBuildRow);

}  // namespace
