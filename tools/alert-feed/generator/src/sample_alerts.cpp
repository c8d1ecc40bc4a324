#include "alert_feed/sample_alerts.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <initializer_list>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/quality_tier.h"
#include "zorvane_types_core/trading_session.h"

namespace alert_feed {
namespace {

using zorvane_types_alerts::AlertType;

// splitmix64: tiny, fast and good enough for sample data; seeded per message
// so that message i depends on nothing but (seed, i).
class Random {
 public:
  Random(std::uint64_t seed, std::uint64_t index, std::uint64_t stream) noexcept
      : state_(seed * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xD1B54A32D192ED03ull ^
               stream * 0x94D049BB133111EBull) {}

  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double between(double low, double high) noexcept { return low + (high - low) * unit(); }
  std::int64_t between(std::int64_t low, std::int64_t high) noexcept {
    return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
  }
  std::size_t below(std::size_t n) noexcept { return static_cast<std::size_t>(next() % n); }
  bool chance(double p) noexcept { return unit() < p; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) noexcept {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

struct Company {
  std::string_view symbol;
  std::string_view name;
  std::string_view sector;
  std::string_view industry;
  std::string_view country;
  double price;  // typical price in dollars
  std::int64_t float_shares;
  double market_cap;
  std::int64_t avg_volume;
  bool is_etf;
};

// Momentum names of the kind the detectors flag: mostly small and mid caps.
constexpr std::array<Company, 24> COMPANIES = {{
    {"SOUN", "SoundHound AI, Inc.", "Technology", "Software - Application", "US", 5.82, 281'400'000,
     1.9e9, 48'000'000, false},
    {"MARA", "Marathon Digital Holdings, Inc.", "Financial Services", "Capital Markets", "US",
     21.37, 255'000'000, 5.6e9, 62'000'000, false},
    {"RIOT", "Riot Platforms, Inc.", "Financial Services", "Capital Markets", "US", 12.94,
     268'000'000, 3.5e9, 35'000'000, false},
    {"PLUG", "Plug Power Inc.", "Industrials", "Electrical Equipment & Parts", "US", 3.61,
     601'000'000, 2.3e9, 40'000'000, false},
    {"FFIE", "Faraday Future Intelligent Electric Inc.", "Consumer Cyclical", "Auto Manufacturers",
     "US", 0.2874, 38'500'000, 1.1e7, 95'000'000, false},
    {"GME", "GameStop Corp.", "Consumer Cyclical", "Specialty Retail", "US", 14.21, 272'000'000,
     4.3e9, 7'500'000, false},
    {"AMC", "AMC Entertainment Holdings, Inc.", "Communication Services", "Entertainment", "US",
     4.37, 258'000'000, 1.1e9, 19'000'000, false},
    {"CVNA", "Carvana Co.", "Consumer Cyclical", "Auto & Truck Dealerships", "US", 71.52,
     104'000'000, 1.4e10, 6'200'000, false},
    {"UPST", "Upstart Holdings, Inc.", "Financial Services", "Credit Services", "US", 26.18,
     79'000'000, 2.3e9, 5'800'000, false},
    {"AI", "C3.ai, Inc.", "Technology", "Software - Application", "US", 27.04, 107'000'000, 3.3e9,
     9'100'000, false},
    {"IONQ", "IonQ, Inc.", "Technology", "Computer Hardware", "US", 10.43, 193'000'000, 2.2e9,
     12'400'000, false},
    {"SMCI", "Super Micro Computer, Inc.", "Technology", "Computer Hardware", "US", 874.55,
     54'000'000, 4.9e10, 9'800'000, false},
    {"NIO", "NIO Inc.", "Consumer Cyclical", "Auto Manufacturers", "CN", 5.68, 1'680'000'000,
     1.1e10, 51'000'000, false},
    {"XPEV", "XPeng Inc.", "Consumer Cyclical", "Auto Manufacturers", "CN", 8.12, 760'000'000,
     7.6e9, 14'000'000, false},
    {"BBAI", "BigBear.ai Holdings, Inc.", "Technology", "Information Technology Services", "US",
     2.41, 139'000'000, 4.8e8, 8'300'000, false},
    {"HOLO", "MicroCloud Hologram Inc.", "Technology", "Electronic Components", "CN", 0.9431,
     12'800'000, 3.1e7, 21'000'000, false},
    {"MULN", "Mullen Automotive Inc.", "Consumer Cyclical", "Auto Manufacturers", "US", 0.1587,
     61'000'000, 9.4e6, 130'000'000, false},
    {"CELH", "Celsius Holdings, Inc.", "Consumer Defensive", "Beverages - Non-Alcoholic", "US",
     82.66, 170'000'000, 1.9e10, 6'900'000, false},
    {"SHOP", "Shopify Inc.", "Technology", "Software - Application", "CA", 77.90, 1'160'000'000,
     1.0e11, 9'400'000, false},
    {"TLRY", "Tilray Brands, Inc.", "Healthcare", "Drug Manufacturers - Specialty & Generic", "CA",
     2.04, 738'000'000, 1.5e9, 24'000'000, false},
    {"NKLA", "Nikola Corporation", "Industrials", "Farm & Heavy Construction Machinery", "US",
     0.7712, 1'270'000'000, 1.0e9, 70'000'000, false},
    {"DJT", "Trump Media & Technology Group Corp.", "Communication Services",
     "Internet Content & Information", "US", 48.66, 38'000'000, 6.6e9, 15'000'000, false},
    {"SOXL", "Direxion Daily Semiconductor Bull 3X", "Financial Services", "Asset Management", "US",
     44.91, 160'000'000, 1.1e10, 52'000'000, true},
    {"TQQQ", "ProShares UltraPro QQQ", "Financial Services", "Asset Management", "US", 61.35,
     350'000'000, 2.2e10, 60'000'000, true},
}};

constexpr std::array<std::string_view, 4> DATA_SOURCES = {"polygon_ws", "alpaca_sip", "polygon_ws",
                                                          "databento"};
constexpr std::array<std::string_view, 3> WATCHLISTS = {"top_gainers", "premarket_movers",
                                                        "high_short_interest"};
constexpr std::array<std::string_view, 3> SUBSCRIPTIONS = {"premium", "standard", "pro"};
constexpr std::array<std::string_view, 5> PROVIDERS = {"benzinga", "globenewswire", "businesswire",
                                                       "prnewswire", "accesswire"};
constexpr std::array<std::string_view, 10> KEYWORDS = {
    "fda approval", "contract",       "partnership", "acquisition", "earnings beat",
    "offering",     "guidance raise", "merger",      "patent",      "short squeeze"};
constexpr std::array<std::string_view, 8> HEADLINES = {
    "{} announces strategic AI partnership with enterprise customers",
    "{} secures multi-year government contract worth $120 million",
    "{} reports record revenue, raises full-year guidance",
    "{} receives FDA clearance for diagnostic system",
    "{} to acquire private competitor in all-stock deal",
    "{} prices $50 million registered direct offering",
    "{} granted key patent covering battery technology",
    "{} shares halted pending news; investor call at 4 pm"};
constexpr std::array<std::string_view, 10> REASONS = {
    "Volume ratio well above the 20-day average confirms participation",
    "Price holding above VWAP with higher lows on the 1-minute chart",
    "Low float increases the potential for a fast squeeze",
    "Breaking news catalyst within the last 30 minutes",
    "Historical win rate for this setup is above the 60% threshold",
    "Spread is wide relative to price; size the position down",
    "Short interest above 20% of float adds squeeze fuel",
    "Third break of the day: momentum fading versus the first break",
    "Premarket gap of more than 10% with sustained volume",
    "Market cap under $500M keeps the move sensitive to order flow"};
constexpr std::array<std::string_view, 5> REVERSAL_SIGNALS = {
    "rsi_divergence", "volume_climax", "shooting_star", "vwap_reclaim", "lower_high"};
constexpr std::array<std::string_view, 3> REVERSAL_TIERS = {"strong", "moderate", "weak"};
constexpr std::array<std::string_view, 4> SQUEEZE_SHAPES = {
    "symmetric_triangle", "ascending_triangle", "descending_wedge", "bull_flag"};

// Evaluated alerts are kept within these sizes, as the real ones are.
constexpr std::size_t MIN_MESSAGE_BYTES = 1024;
constexpr std::size_t MAX_MESSAGE_BYTES = 1536;

// 2024-03-01T14:30:00Z: a regular-session morning.
constexpr std::int64_t BASE_EPOCH_SECONDS = 1'709'303'400;

// ---- a minimal JSON writer (values come from the tables above or numbers) ----

class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  void string(std::string_view key, std::string_view value) {
    name(key);
    quoted(value);
  }
  void number(std::string_view key, double value, int decimals) {
    name(key);
    fmt::format_to(std::back_inserter(out_), "{:.{}f}", value, decimals);
  }
  void integer(std::string_view key, std::int64_t value) {
    name(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void boolean(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  void null(std::string_view key) {
    name(key);
    out_ += "null";
  }
  void date_time(std::string_view key, std::int64_t epoch_micros) {
    name(key);
    out_ += '"';
    out_ += rfc3339_micros(epoch_micros);
    out_ += '"';
  }
  void strings(std::string_view key, const std::vector<std::string_view>& values) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      quoted(values[i]);
    }
    out_ += ']';
  }
  // Starts a nested object under `key`; close it before writing more keys here.
  JsonObject object(std::string_view key) {
    name(key);
    return JsonObject(out_);
  }
  std::string& raw() { return out_; }

  // "2024-03-01T14:30:00.250000Z": microseconds, as the publishers write them.
  static std::string rfc3339_micros(std::int64_t epoch_micros) {
    const auto time = zorvane_types_core::UtcDateTime{std::chrono::microseconds{epoch_micros}};
    std::string text =
        zorvane_types_core::format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(time));
    text.resize(19);  // drop "+00:00"
    fmt::format_to(std::back_inserter(text), ".{:06}Z",
                   ((epoch_micros % 1'000'000) + 1'000'000) % 1'000'000);
    return text;
  }

 private:
  void name(std::string_view key) {
    if (out_.back() != '{') out_ += ',';
    quoted(key);
    out_ += ':';
  }
  void quoted(std::string_view text) {
    out_ += '"';
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (byte < 0x20) {
        fmt::format_to(std::back_inserter(out_), "\\u{:04x}", byte);
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  std::string& out_;
};

std::vector<std::string_view> pick_distinct(Random& random, const auto& items, std::size_t count) {
  std::vector<std::string_view> picked;
  std::size_t start = random.below(items.size());
  for (std::size_t i = 0; i < count && i < items.size(); ++i) {
    picked.push_back(items[(start + i * 3) % items.size()]);
  }
  return picked;
}

int price_decimals(double price) {
  return price < 1.0 ? 4 : 2;
}

// The kind-specific `details` object; returns the move in percent it implies.
void write_details(JsonObject& alert, AlertType kind, Random& random, double price,
                   std::int64_t now_micros, std::int64_t avg_volume) {
  JsonObject details = alert.object("details");
  details.string("type", zorvane_types_alerts::wire_name(kind));
  const int decimals = price_decimals(price);
  const std::int64_t bar_micros = now_micros - now_micros % 60'000'000;
  switch (kind) {
    case AlertType::HodBreak: {
      const double above = random.between(0.1, 4.5);
      details.number("previous_hod", price / (1 + above / 100), decimals);
      details.number("percent_above_hod", above, 2);
      details.integer("break_count", random.between(std::int64_t{1}, std::int64_t{9}));
      details.date_time("bar_timestamp", bar_micros);
      details.date_time(
          "first_break_ts",
          now_micros - random.between(std::int64_t{60}, std::int64_t{5400}) * 1'000'000);
      if (random.chance(0.8)) details.number("acceleration_ratio", random.between(1.1, 6.0), 2);
      break;
    }
    case AlertType::LodBreak: {
      const double below = random.between(0.1, 4.5);
      details.number("previous_lod", price / (1 - below / 100), decimals);
      details.number("percent_below_lod", below, 2);
      details.integer("break_count", random.between(std::int64_t{1}, std::int64_t{7}));
      details.date_time("bar_timestamp", bar_micros);
      details.date_time(
          "first_break_ts",
          now_micros - random.between(std::int64_t{60}, std::int64_t{5400}) * 1'000'000);
      break;
    }
    case AlertType::VolumeAcceleration: {
      const std::int64_t early =
          avg_volume / 390 * random.between(std::int64_t{1}, std::int64_t{3});
      const double ratio = random.between(2.0, 12.0);
      const auto recent = static_cast<std::int64_t>(static_cast<double>(early) * ratio);
      const std::int64_t window = std::array<std::int64_t, 3>{60, 120, 300}[random.below(3)];
      details.number("acceleration_ratio", ratio, 2);
      details.integer("early_volume_avg", early);
      details.integer("recent_volume_avg", recent);
      details.integer("recent_volume_total", recent * (window / 60));
      details.integer("window_seconds", window);
      details.number("price_change_pct", random.between(-3.0, 9.0), 2);
      details.date_time("bar_timestamp", bar_micros);
      break;
    }
    case AlertType::TopReversal: {
      details.string("tier", random.pick(REVERSAL_TIERS));
      details.number("gain_from_recent_low_pct", random.between(8.0, 85.0), 2);
      details.number("hod", price * random.between(1.01, 1.12), decimals);
      details.integer("hod_breaks", random.between(std::int64_t{2}, std::int64_t{14}));
      details.strings("signals", pick_distinct(random, REVERSAL_SIGNALS, 1 + random.below(3)));
      details.number("rsi", random.between(70.0, 92.0), 1);
      details.string("message", "Momentum fading at resistance after run-up");
      break;
    }
    case AlertType::BottomReversal: {
      details.string("tier", random.pick(REVERSAL_TIERS));
      details.number("decline_from_recent_high_pct", random.between(8.0, 60.0), 2);
      details.number("lod", price * random.between(0.88, 0.99), decimals);
      details.integer("lod_breaks", random.between(std::int64_t{2}, std::int64_t{12}));
      details.strings("signals", pick_distinct(random, REVERSAL_SIGNALS, 1 + random.below(3)));
      details.number("rsi", random.between(12.0, 30.0), 1);
      details.string("message", "Seller exhaustion at the low of day");
      break;
    }
    case AlertType::Squeeze: {
      const double vwap = price * random.between(0.97, 1.03);
      const double apex = price * random.between(0.99, 1.02);
      details.integer("apex_bars", random.between(std::int64_t{2}, std::int64_t{15}));
      details.number("apex_price", apex, decimals);
      details.number("high_slope", random.between(-0.05, -0.001), 4);
      details.number("low_slope", random.between(0.001, 0.05), 4);
      details.number("spread_pct", random.between(0.3, 3.5), 2);
      details.number("vwap", vwap, decimals);
      details.number("apex_vs_vwap_pct", (apex / vwap - 1) * 100, 2);
      details.integer("candles_analyzed", random.between(std::int64_t{20}, std::int64_t{120}));
      details.string("shape", random.pick(SQUEEZE_SHAPES));
      details.string("message", "Range compressing into the apex");
      break;
    }
  }
  details.close();
}

}  // namespace

std::string_view SampleAlerts::symbol(std::uint64_t index) const {
  Random random(seed_, index, 0);
  return random.pick(COMPANIES).symbol;
}

std::string SampleAlerts::evaluated_alert_json(std::uint64_t index) const {
  Random random(seed_, index, 0);
  const Company& company = random.pick(COMPANIES);  // same draw as symbol()
  const auto kind = static_cast<AlertType>(index % 6);
  const std::int64_t now_micros = (BASE_EPOCH_SECONDS * 1'000'000) +
                                  static_cast<std::int64_t>(index) * 250'000 +
                                  random.between(std::int64_t{0}, std::int64_t{249'999});

  // Tier mix: a quarter A, two fifths B, the rest C; the verdict follows it.
  const double tier_draw = random.unit();
  const auto tier = tier_draw < 0.25   ? zorvane_types_core::QualityTier::A
                    : tier_draw < 0.65 ? zorvane_types_core::QualityTier::B
                                       : zorvane_types_core::QualityTier::C;
  const std::string_view recommendation = tier == zorvane_types_core::QualityTier::A ? "TAKE"
                                          : tier == zorvane_types_core::QualityTier::B
                                              ? (random.chance(0.5) ? "TAKE" : "CAUTION")
                                              : (random.chance(0.3) ? "CAUTION" : "PASS");
  const double session_draw = random.unit();
  const auto session = session_draw < 0.6    ? zorvane_types_core::TradingSession::Regular
                       : session_draw < 0.85 ? zorvane_types_core::TradingSession::Premarket
                       : session_draw < 0.98 ? zorvane_types_core::TradingSession::Afterhours
                                             : zorvane_types_core::TradingSession::Unknown;

  const double price = company.price * random.between(0.85, 1.25);
  const int decimals = price_decimals(price);
  const auto volume =
      static_cast<std::int64_t>(static_cast<double>(company.avg_volume) * random.between(0.2, 3.5));
  const bool breaking = random.chance(0.45);

  std::string text;
  text.reserve(1600);
  JsonObject alert(text);
  alert.string("symbol", company.symbol);
  alert.date_time("timestamp", now_micros);
  alert.string("alert_type", zorvane_types_alerts::wire_name(kind));
  alert.number("price", price, decimals);
  alert.integer("volume", volume);
  alert.number("volume_ratio", random.between(1.5, 14.0), 2);
  alert.string("session", zorvane_types_core::wire_name(session));
  write_details(alert, kind, random, price, now_micros, company.avg_volume);
  alert.string("data_source", random.pick(DATA_SOURCES));

  alert.string("quality_tier", zorvane_types_core::wire_name(tier));
  alert.string("company_name", company.name);
  alert.string("industry", company.industry);
  alert.string("sector", company.sector);
  alert.integer("avg_volume", company.avg_volume);
  alert.number("gap_percent", random.between(-8.0, 35.0), 2);
  const double previous_close = price / random.between(0.9, 1.4);
  alert.number("previous_close", previous_close, decimals);
  alert.number("session_open", previous_close * random.between(0.95, 1.2), decimals);
  if (random.chance(0.9)) {
    alert.number("short_percent", random.between(1.0, 38.0), 2);
  } else {
    alert.null("short_percent");
  }
  alert.number("market_cap", company.market_cap * price / company.price, 0);
  alert.string("country", company.country);
  alert.integer("float_shares", company.float_shares);
  alert.number("true_hod", price * random.between(1.0, 1.08), decimals);
  alert.string("watchlist_source", random.pick(WATCHLISTS));
  if (random.chance(0.2)) {
    alert.date_time(
        "reverse_split_date",
        (BASE_EPOCH_SECONDS - random.between(std::int64_t{10}, std::int64_t{400}) * 86'400) *
            1'000'000);
  }
  alert.boolean("is_etf", company.is_etf);
  alert.number("shortable_indicator", random.chance(0.8) ? 3.0 : 1.0, 1);
  alert.integer("shortable_shares", random.between(std::int64_t{0}, company.float_shares / 20));
  alert.number("dollar_volume", price * static_cast<double>(volume), 2);
  alert.boolean("has_breaking_news", breaking);
  if (breaking) {
    alert.strings("breaking_news_keywords", pick_distinct(random, KEYWORDS, 1 + random.below(3)));
    alert.number("news_sentiment", random.between(-0.6, 0.95), 3);
    alert.date_time("latest_news_ts",
                    now_micros - random.between(std::int64_t{30}, std::int64_t{1800}) * 1'000'000);
    alert.string("news_headline", fmt::format(fmt::runtime(random.pick(HEADLINES)), company.name));
    alert.boolean("is_contract_news", random.chance(0.3));
  } else {
    alert.strings("breaking_news_keywords", {});
    alert.null("news_sentiment");
  }
  alert.string("subscription_type", random.pick(SUBSCRIPTIONS));

  alert.string("recommendation", recommendation);
  alert.number("confidence_score", random.between(0.35, 0.97), 3);
  alert.integer("total_points", random.between(std::int64_t{-5}, std::int64_t{42}));
  if (random.chance(0.85)) {
    alert.number("historical_win_rate", random.between(0.38, 0.78), 3);
    alert.integer("sample_size", random.between(std::int64_t{12}, std::int64_t{2400}));
  }
  // Two to five reasons, as many as keep the message within 1 to 1.5 KB.
  std::vector<std::string_view> reasons = pick_distinct(random, REASONS, REASONS.size());
  std::size_t reason_count = 2 + random.below(4);
  const auto length_with = [&](std::size_t count) {
    std::size_t length = text.size() + sizeof(R"(,"reasoning":[],"evaluation_latency_us":0000})");
    for (std::size_t i = 0; i < count; ++i) length += reasons[i].size() + 3;
    return length;
  };
  while (reason_count > 1 && length_with(reason_count) > MAX_MESSAGE_BYTES) --reason_count;
  while (reason_count < reasons.size() && length_with(reason_count) < MIN_MESSAGE_BYTES) {
    ++reason_count;
  }
  reasons.resize(reason_count);
  alert.strings("reasoning", reasons);
  alert.integer("evaluation_latency_us", random.between(std::int64_t{180}, std::int64_t{4200}));
  alert.close();
  return text;
}

std::vector<std::string> SampleAlerts::evaluated_alert_corpus(std::size_t count) const {
  std::vector<std::string> corpus;
  corpus.reserve(count);
  for (std::size_t i = 0; i < count; ++i) corpus.push_back(evaluated_alert_json(i));
  return corpus;
}

std::string SampleAlerts::news_context_json(std::string_view symbol, std::uint64_t index) const {
  Random random(seed_, index, 1);
  const std::int64_t now_micros =
      (BASE_EPOCH_SECONDS * 1'000'000) + static_cast<std::int64_t>(index) * 250'000;
  const bool breaking = random.chance(0.8);
  const std::size_t article_count = breaking ? 1 + random.below(3) : 0;

  std::string text;
  text.reserve(1024);
  JsonObject context(text);
  context.string("symbol", symbol);
  context.date_time("timestamp", now_micros);
  context.boolean("has_breaking_news", breaking);
  context.raw() += ",\"articles\":[";
  for (std::size_t i = 0; i < article_count; ++i) {
    if (i > 0) text += ',';
    JsonObject article(text);
    article.string("provider", random.pick(PROVIDERS));
    article.string("article_id", fmt::format("{:08x}-{:04x}", random.next() & 0xFFFFFFFF,
                                             random.next() & 0xFFFF));
    article.string("headline", fmt::format(fmt::runtime(random.pick(HEADLINES)), symbol));
    article.date_time(
        "article_time",
        now_micros - random.between(std::int64_t{60}, std::int64_t{3600}) * 1'000'000);
    article.strings("matched_keywords", pick_distinct(random, KEYWORDS, 1 + random.below(2)));
    article.close();
  }
  text += ']';
  context.integer("lookback_minutes", std::array<std::int64_t, 3>{30, 60, 120}[random.below(3)]);
  context.strings("keywords", breaking ? pick_distinct(random, KEYWORDS, 1 + random.below(3))
                                       : std::vector<std::string_view>{});
  if (breaking) {
    context.number("news_sentiment", random.between(-0.6, 0.95), 3);
  }
  context.close();
  return text;
}

}  // namespace alert_feed
