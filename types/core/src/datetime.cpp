#include "zorvane_types_core/datetime.h"

#include <time.h>

#include <limits>

namespace zorvane_types_core {
namespace {

using std::int64_t;

constexpr int64_t SECONDS_PER_DAY = 86'400;
constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

// Floor division and modulo: times before 1970 count down, and the time of
// day must still come out in [0, 86400).
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) noexcept { return a - floor_div(a, b) * b; }

constexpr bool is_leap_year(int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr int days_in_month(int64_t y, int m) noexcept {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); exact for every year an int64_t of days can hold here.
constexpr int64_t days_from_civil(int64_t y, int m, int d) noexcept {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

constexpr CivilDate civil_from_days(int64_t z) noexcept {
  z += 719'468;
  const int64_t era = floor_div(z, 146'097);
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Reads exactly `count` ASCII digits at text[pos]; false if any is missing.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) noexcept {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t pos, char c) noexcept {
  return pos < text.size() && text[pos] == c;
}

int64_t epoch_seconds(UtcDateTime utc) noexcept {
  return floor_div(utc.time_since_epoch().count(), NANOS_PER_SECOND);
}

void put2(char* out, int64_t value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::optional<UtcDateTime> parse_rfc3339(std::string_view text) noexcept {
  // Fixed layout up to the seconds: YYYY-MM-DDTHH:MM:SS
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 0, 4, year) || !expect(text, 4, '-') ||
      !read_digits(text, 5, 2, month) || !expect(text, 7, '-') ||
      !read_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text.size() <= 10 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  if (!read_digits(text, 11, 2, hour) || !expect(text, 13, ':') ||
      !read_digits(text, 14, 2, minute) || !expect(text, 16, ':') ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A leap second (:60) is accepted as RFC 3339 allows and counts as the
  // first second of the next minute, since the time scale has no room for it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  int64_t fraction_nanos = 0;
  if (expect(text, pos, '.')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return std::nullopt;
      fraction_nanos = fraction_nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) fraction_nanos *= 10;
  }

  int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    int offset_hour = 0, offset_minute = 0;
    if (!read_digits(text, pos + 1, 2, offset_hour) || !expect(text, pos + 3, ':') ||
        !read_digits(text, pos + 4, 2, offset_minute) || offset_hour > 23 ||
        offset_minute > 59) {
      return std::nullopt;
    }
    offset_seconds = (offset_hour * 3600 + offset_minute * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Years 0000-9999 fit easily in seconds; only the nanosecond count can
  // overflow (it spans about 1677-2262), so that step is checked.
  // Before 1970 the fraction is taken as a step back from the next whole
  // second, so that the earliest representable instant is reached without a
  // more negative intermediate; from 1970 on it is simply added.
  int64_t seconds = days_from_civil(year, month, day) * SECONDS_PER_DAY + hour * 3600 +
                    minute * 60 + second - offset_seconds;
  int64_t fraction_step = fraction_nanos;
  if (seconds < 0 && fraction_nanos > 0) {
    ++seconds;
    fraction_step = fraction_nanos - NANOS_PER_SECOND;
  }
  int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, NANOS_PER_SECOND, &nanos) ||
      __builtin_add_overflow(nanos, fraction_step, &nanos)) {
    return std::nullopt;
  }
  return UtcDateTime{std::chrono::nanoseconds{nanos}};
}

LocalDateTime to_local(UtcDateTime utc) noexcept {
  LocalDateTime local{utc, 0};
  const time_t seconds = static_cast<time_t>(epoch_seconds(utc));
  struct tm parts {};
  if (localtime_r(&seconds, &parts) != nullptr) {
    local.utc_offset_seconds = static_cast<std::int32_t>(parts.tm_gmtoff);
  }
  return local;
}

std::string format_rfc3339_utc(UtcDateTime utc) {
  const int64_t nanos_total = utc.time_since_epoch().count();
  const int64_t seconds = floor_div(nanos_total, NANOS_PER_SECOND);
  const int64_t nanos = floor_mod(nanos_total, NANOS_PER_SECOND);
  const CivilDate date = civil_from_days(floor_div(seconds, SECONDS_PER_DAY));
  const int64_t second_of_day = floor_mod(seconds, SECONDS_PER_DAY);

  // The representable range (1677-2262) always has four-digit years.
  char buffer[40];
  char* p = buffer;
  const int64_t year = date.year;
  *p++ = static_cast<char>('0' + year / 1000 % 10);
  *p++ = static_cast<char>('0' + year / 100 % 10);
  put2(p, year % 100);
  p += 2;
  *p++ = '-';
  put2(p, date.month);
  p += 2;
  *p++ = '-';
  put2(p, date.day);
  p += 2;
  *p++ = 'T';
  put2(p, second_of_day / 3600);
  p += 2;
  *p++ = ':';
  put2(p, second_of_day / 60 % 60);
  p += 2;
  *p++ = ':';
  put2(p, second_of_day % 60);
  p += 2;
  if (nanos != 0) {
    int digits = 9;
    int64_t shown = nanos;
    if (nanos % 1'000'000 == 0) {
      digits = 3;
      shown = nanos / 1'000'000;
    } else if (nanos % 1'000 == 0) {
      digits = 6;
      shown = nanos / 1'000;
    }
    *p++ = '.';
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + shown % 10);
      shown /= 10;
    }
    p += digits;
  }
  for (char c : std::string_view("+00:00")) *p++ = c;
  return std::string(buffer, p);
}

void format_hms(const LocalDateTime& time, char out[8]) noexcept {
  // In seconds, so an offset added near the ends of the range cannot overflow.
  const int64_t local_seconds = epoch_seconds(time.utc) + time.utc_offset_seconds;
  const int64_t second_of_day = floor_mod(local_seconds, SECONDS_PER_DAY);
  put2(out, second_of_day / 3600);
  out[2] = ':';
  put2(out + 3, second_of_day / 60 % 60);
  out[5] = ':';
  put2(out + 6, second_of_day % 60);
}

void format_month_day_utc(UtcDateTime utc, char out[5]) noexcept {
  const CivilDate date = civil_from_days(floor_div(epoch_seconds(utc), SECONDS_PER_DAY));
  put2(out, date.month);
  out[2] = '/';
  put2(out + 3, date.day);
}

}  // namespace zorvane_types_core
