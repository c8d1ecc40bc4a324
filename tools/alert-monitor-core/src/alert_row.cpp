#include "alert_monitor_core/alert_row.h"

#include <cstring>

namespace alert_monitor_core::formatter {
namespace {

// Calls `visit` with every text of the row: each view, each engaged optional
// view and each entry of each list (as the list and the entry's index). The
// one place that names the text fields.
template <class Visit>
void for_each_text(AlertRowFields& row, Visit&& visit) {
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
  for (TextList* list : {&row.reasoning, &row.reversal_signals, &row.breaking_news_keywords}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string_view entry = (*list)[i];
      visit(entry);
      list->repoint(i, entry);
    }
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
  std::size_t total = 0;
  for_each_text(*this, [&](std::string_view& text) { total += text.size(); });
  std::unique_ptr<char[]> buffer =
      total == 0 ? nullptr : std::make_unique_for_overwrite<char[]>(total);
  char* next = buffer.get();
  for_each_text(*this, [&](std::string_view& text) {
    if (text.empty()) {
      text = {};  // never points at storage that may go away
      return;
    }
    std::memcpy(next, text.data(), text.size());
    text = std::string_view(next, text.size());
    next += text.size();
  });
  texts_ = std::move(buffer);  // the old buffer goes only now: texts may have been in it
  owned_bytes_ = total;
}

}  // namespace alert_monitor_core::formatter
