// Feeds arbitrary bytes to NewsContext::from_json_bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zorvane_types_news/news_context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = std::span<const char>(reinterpret_cast<const char*>(data), size);
  const auto context = zorvane_types_news::NewsContext::from_json_bytes(body);
  if (!context && context.error().message.empty()) std::abort();
  if (context && context->articles.size() > size) std::abort();
  return 0;
}
