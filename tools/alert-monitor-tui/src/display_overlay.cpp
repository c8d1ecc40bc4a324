/*
 * Builds the text that takes the place of the alert rows inside the box: a fixed help page, and
 * the full details of one held alert. Both go through LineBuilder, which counts terminal cells as
 * pieces are added and pads each line to OVERLAY_WIDTH, so the frame can put its borders around a
 * line without measuring it. The help lines are built once and shared, while detail lines are made
 * anew on each call, and their number depends on which fields the alert has.
 */
#include "alert_monitor_tui/display_overlay.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "alert_monitor_tui/terminal_text.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_tui::display {
namespace {

using alert_monitor_core::formatter::AlertRow;
using terminal_text::cell_prefix;
using terminal_text::cell_width;

// Column of the values, after the labels.
constexpr std::size_t LABEL_WIDTH = 10;

// Builds one line of exactly OVERLAY_WIDTH cells from pieces: outside text
// is sanitised, a piece that does not fit is cut with "..." and ends the
// line, styles take no cells.
class LineBuilder {
 public:
  // Keeps a reference and counts from zero, so `line` must be empty, and must neither move nor be
  // destroyed while the builder is in use.
  explicit LineBuilder(std::string& line) : line_(line) {}

  // cells_ never exceeds OVERLAY_WIDTH, so `room` does not wrap. With 10 cells left, a text of 12
  // becomes 7 cells and "..."; with 2 left it becomes two dots. Once a piece has been cut, later
  // text is dropped, so nothing appears after the dots.
  LineBuilder& text(std::string_view outside) {
    if (full_) return *this;
    const std::string_view safe = terminal_text::safe_view(outside, scratch_);
    const std::size_t cells = cell_width(safe);
    const std::size_t room = OVERLAY_WIDTH - cells_;
    if (cells <= room) {
      line_.append(safe);
      cells_ += cells;
      return *this;
    }
    const auto head = cell_prefix(safe, room >= 3 ? room - 3 : 0);
    line_.append(head.text);
    cells_ += head.cells;
    // A cut before a wide character can leave the head a cell short; the dots still number three,
    // and finish() fills the gap with a blank.
    const std::size_t dots = std::min<std::size_t>(3, OVERLAY_WIDTH - cells_);
    line_.append(dots, '.');
    cells_ += dots;
    full_ = true;
    return *this;
  }
  // Works on a full line too: the RESET after a cut piece must still be written, or its style
  // would run on into the padding and border.
  LineBuilder& style(std::string_view sgr) {
    line_.append(sgr);
    return *this;
  }
  // An empty style writes no RESET either, so uncoloured text gains no escape sequences.
  LineBuilder& styled(std::string_view sgr, std::string_view outside) {
    if (sgr.empty()) return text(outside);
    return style(sgr).text(outside).style(style::RESET);
  }
  // An empty name gives blanks up to the value column, which lines up continuation lines under the
  // labelled one. "Reasoning" has nine cells and so one blank after it.
  LineBuilder& label(std::string_view name) {
    style(style::DIM).text(name).style(style::RESET);
    return pad_to(LABEL_WIDTH);
  }
  // Only ever adds: a line already at or past the column stays as it is, and a column beyond
  // OVERLAY_WIDTH is ignored.
  LineBuilder& pad_to(std::size_t cells) {
    if (cells_ < cells && cells <= OVERLAY_WIDTH) {
      line_.append(cells - cells_, ' ');
      cells_ = cells;
    }
    return *this;
  }
  void finish() { pad_to(OVERLAY_WIDTH); }

 private:
  std::string& line_;
  std::string scratch_;
  std::size_t cells_ = 0;
  bool full_ = false;
};

// format_hms writes eight characters and no terminator, so the string is made with its length.
std::string hms(const zorvane_types_core::LocalDateTime& time) {
  char text[8];
  zorvane_types_core::format_hms(time, text);
  return std::string(text, sizeof text);
}

}  // namespace

// The lines carry no styles, so this one copy suits both palettes. The span points at static
// storage and stays valid after the call.
std::span<const std::string> help_lines() {
  static const std::array<std::string, 8> lines = [] {
    const std::array<std::string_view, 8> texts = {
        "Keys",
        "  space         pause / resume; PAUSED +N counts the alerts held since",
        "  Up Down k j   highlight a row (pauses)        PgUp PgDn   a page up / down",
        "  Home          the oldest alert held           End         back to live",
        "  Enter         the highlighted alert whole; Enter or Backspace closes it",
        "  t             minimum tier shown: C, B, A     /           symbol filter; Enter applies",
        "  Esc           close, back to live, or quit    q           quit",
        "  ?             this help; any key closes it",
    };
    // The array has its final size before any builder takes a reference to an element.
    std::array<std::string, 8> built;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      LineBuilder line(built[i]);
      line.text(texts[i]).finish();
    }
    return built;
  }();
  return lines;
}

// Appends to `out` without clearing it. Optional fields are tested for presence, not value, so a
// count of zero is still shown, and a group with nothing present adds no line.
void append_detail_lines(std::vector<std::string>& out, const HeldRow& held,
                         const style::Palette& palette) {
  const AlertRow& row = held.row;
  std::vector<std::string>& lines = out;

  // Every line is built whole and padded before the next starts.
  const auto add = [&](auto&& build) {
    // The builder refers to lines.back(), which the next emplace_back may move. Finishing each
    // line inside this call keeps that reference good, so `build` must not call `add` itself.
    lines.emplace_back();
    LineBuilder line(lines.back());
    build(line);
    line.finish();
  };
  // One line per item, the label on the first only. Items beyond DETAIL_LIST_MAX are summed up in
  // one more line: two too many gives "(and 2 more)". An empty list adds nothing.
  const auto add_list = [&](std::string_view name, TextSpan items) {
    for (std::size_t i = 0; i < items.size() && i < DETAIL_LIST_MAX; ++i) {
      add([&](LineBuilder& line) { line.label(i == 0 ? name : "").text("- ").text(items[i]); });
    }
    if (items.size() > DETAIL_LIST_MAX) {
      add([&](LineBuilder& line) {
        line.label("").text(fmt::format("(and {} more)", items.size() - DETAIL_LIST_MAX));
      });
    }
  };

  // Symbol and company, sector, industry, country.
  add([&](LineBuilder& line) {
    // The RESET ends both bold and the tier colour, before the company name.
    line.style(style::BOLD).style(palette.tier(row.tier)).text(row.symbol).style(style::RESET);
    if (row.company_name) line.text("  ").text(*row.company_name);
  });
  if (row.sector || row.industry || row.country) {
    add([&](LineBuilder& line) {
      line.label("Company");
      // Empty until a part has been written, so missing parts leave no stray separator: without a
      // sector the line reads "industry | country". The groups below use the same pattern.
      std::string_view separator;
      for (const auto* part : {&row.sector, &row.industry, &row.country}) {
        if (!*part) continue;
        line.text(separator).text(**part);
        separator = " | ";
      }
    });
  }

  // Alert type and its details.
  add([&](LineBuilder& line) {
    // Holds one character in UTF-8, at most four bytes; `size` gives its real length.
    char code[4];
    const std::size_t size = terminal_text::encode_safe_scalar(row.alert_type_code, code);
    line.label("Alert").styled(palette.alert_type(row.alert_type), std::string_view(code, size));
    line.text(" ").text(row.alert_type_display);
    if (!row.details.empty()) line.text(": ").text(row.details);
  });
  if (row.break_count || row.acceleration_ratio || row.break_velocity || row.move_from_close) {
    add([&](LineBuilder& line) {
      line.label("");
      std::string_view separator;
      const auto part = [&](std::string text) {
        line.text(separator).text(text);
        separator = "  ";
      };
      if (row.break_count) part(fmt::format("breaks {}", *row.break_count));
      if (row.acceleration_ratio)
        part(fmt::format("acceleration {:.2f}x", *row.acceleration_ratio));
      if (row.break_velocity) part(fmt::format("{:.2f} breaks/min", *row.break_velocity));
      if (row.move_from_close) part(fmt::format("{:+.2f}% from close", *row.move_from_close));
    });
  }

  // Tier and verdict: the words carry the meaning, the colours repeat it.
  add([&](LineBuilder& line) {
    using zorvane_types_alerts::TradeRecommendation;
    // Any recommendation other than Take and Pass gets the neutral colour.
    const std::string_view verdict_colour =
        row.recommendation == TradeRecommendation::Take   ? palette.good
        : row.recommendation == TradeRecommendation::Pass ? palette.bad
                                                          : palette.neutral;
    line.label("Verdict").styled(verdict_colour,
                                 zorvane_types_alerts::wire_name(row.recommendation));
    line.text("  tier ").styled(palette.tier(row.tier), row.tier_display);
    line.text(fmt::format("  confidence {:.2f}", row.confidence_score));
    if (row.historical_win_rate)
      line.text(fmt::format("  win rate {:.2f}", *row.historical_win_rate));
    if (row.sample_size) line.text(fmt::format(" (n={})", *row.sample_size));
  });

  // Price, move, volume.
  add([&](LineBuilder& line) {
    // A price of 12.5 that rose by 0.5 reads "$12.50  move +0.50 (+4.17%)"; the + in the format
    // shows the sign of gains as well.
    line.label("Price").text(fmt::format("${:.2f}  move {:+.2f} ({:+.2f}%)", row.price,
                                         row.move_amount, row.move_percent));
  });
  add([&](LineBuilder& line) {
    line.label("Volume").text(fmt::format("{} (", row.volume)).text(row.volume_display);
    // Given in full, without the ">999" limit of the row, since no fixed column has to hold it.
    line.text(fmt::format(")  relative volume {:.2f}x", row.volume_ratio));
  });

  // Float, short interest, market cap, reverse split.
  if (row.float_display || row.float_shares || row.short_percent || row.market_cap_display) {
    add([&](LineBuilder& line) {
      line.label("Float");
      std::string_view separator;
      // The exact share count is preferred; the display text is used only when there is none.
      if (row.float_shares) {
        line.text(fmt::format("{} shares", *row.float_shares));
        separator = "  ";
      } else if (row.float_display) {
        line.text(*row.float_display);
        separator = "  ";
      }
      if (row.short_percent) {
        line.text(separator).text(fmt::format("short interest {:.1f}%", *row.short_percent));
        separator = "  ";
      }
      if (row.market_cap_display)
        line.text(separator).text("market cap ").text(*row.market_cap_display);
    });
  }
  if (row.reverse_split_date) {
    add([&](LineBuilder& line) {
      // The whole timestamp in UTC, where the row has space for month and day only.
      line.label("Split")
          .text("reverse split ")
          .text(zorvane_types_core::format_rfc3339_utc(*row.reverse_split_date));
    });
  }

  // Times and where the alert came from.
  add([&](LineBuilder& line) {
    line.label("Time").text("alert ").text(hms(row.timestamp));
    if (row.bar_timestamp) line.text("  bar ").text(hms(*row.bar_timestamp));
    if (row.data_source) line.text("  source ").text(*row.data_source);
    if (row.subscription_type) line.text("  subscription ").text(*row.subscription_type);
  });

  add_list("Reasoning", row.reasoning);
  add_list("Signals", row.reversal_signals);

  // News: headline, then its time, sentiment and keywords.
  if (row.has_breaking_news) {
    // Same bounds as the headline colour in the rows, so an alert keeps its colour when opened. A
    // missing sentiment is tested first because the other branches read the value.
    const std::string_view sentiment_colour = !row.news_sentiment            ? palette.neutral
                                              : *row.news_sentiment >= 0.7f  ? palette.good
                                              : *row.news_sentiment <= -0.7f ? palette.bad
                                                                             : palette.neutral;
    add([&](LineBuilder& line) {
      // The fallback keeps the News line present when the alert is flagged but has no headline.
      line.label("News").styled(sentiment_colour,
                                held.headline().value_or("Breaking news available"));
    });
    const auto time = held.latest_news_ts();
    const auto keywords = held.keywords();
    if (time || row.news_sentiment || !keywords.empty()) {
      add([&](LineBuilder& line) {
        line.label("");
        std::string_view separator;
        if (time) {
          line.text("at ").text(*time);
          separator = "  ";
        }
        if (row.news_sentiment) {
          line.text(separator).text(fmt::format("sentiment {:+.2f}", *row.news_sentiment));
          separator = "  ";
        }
        if (!keywords.empty()) {
          line.text(separator).text("keywords ");
          // Each keyword is added by itself, so the line ends in "..." where the space runs out
          // and the remaining calls add nothing.
          for (std::size_t i = 0; i < keywords.size(); ++i) {
            line.text(i == 0 ? "" : ",").text(keywords[i]);
          }
        }
      });
    }
  }
}

}  // namespace alert_monitor_tui::display
