#include "alert_monitor_core/alert_row.h"

#include <cstring>
#include <new>

namespace alert_monitor_core::formatter {
namespace {

// Calls `visit` with every single text of the row (each view and each
// engaged optional view), then `visit_list` with each list. The one place
// that names the text fields.
template <class Visit, class VisitList>
void for_each_text(AlertRowFields& row, Visit&& visit, VisitList&& visit_list) {
  for (std::string_view* text : {&row.symbol, &row.alert_type_display, &row.volume_display,
                                 &row.tier_display, &row.details}) {
    visit(*text);
  }
  for (std::optional<std::string_view>* text :
       {&row.country, &row.float_display, &row.market_cap_display, &row.company_name, &row.sector,
        &row.industry, &row.data_source, &row.latest_news_ts, &row.news_headline,
        &row.subscription_type}) {
    if (*text) visit(**text);
  }
  for (TextSpan* list : {&row.reasoning, &row.reversal_signals, &row.breaking_news_keywords}) {
    visit_list(*list);
  }
}

}  // namespace

AlertRow& AlertRow::operator=(const AlertRow& other) {
  if (this != &other) {
    AlertRowFields::operator=(other);
    own_texts();  // copies from `other`'s buffer before releasing this one's
  }
  return *this;
}

void AlertRow::own_texts() {
  // The buffer: the lists' views first (aligned, as the buffer is), then
  // every text, each list entry's included.
  std::size_t entries = 0;
  std::size_t text_bytes = 0;
  for_each_text(
      *this, [&](std::string_view& text) { text_bytes += text.size(); },
      [&](TextSpan& list) {
        entries += list.size();
        for (std::string_view entry : list) text_bytes += entry.size();
      });
  const std::size_t total = entries * sizeof(std::string_view) + text_bytes;
  std::unique_ptr<char[]> buffer =
      total == 0 ? nullptr : std::make_unique_for_overwrite<char[]>(total);
  static_assert(alignof(std::string_view) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  auto* const views = reinterpret_cast<std::string_view*>(buffer.get());
  std::size_t next_view = 0;
  char* next_text = buffer.get() + entries * sizeof(std::string_view);
  const auto copy = [&](std::string_view text) -> std::string_view {
    if (text.empty()) return {};  // never points at storage that may go away
    std::memcpy(next_text, text.data(), text.size());
    const std::string_view copied(next_text, text.size());
    next_text += text.size();
    return copied;
  };
  for_each_text(
      *this, [&](std::string_view& text) { text = copy(text); },
      [&](TextSpan& list) {
        if (list.empty()) {
          list = {};
          return;
        }
        std::string_view* const first = views + next_view;
        for (std::string_view entry : list) {
          ::new (static_cast<void*>(views + next_view)) std::string_view(copy(entry));
          ++next_view;
        }
        list = TextSpan(first, static_cast<std::size_t>(views + next_view - first));
      });
  texts_ = std::move(buffer);  // the old buffer goes only now: texts may have been in it
  owned_bytes_ = total;
}

}  // namespace alert_monitor_core::formatter
