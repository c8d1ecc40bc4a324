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
constexpr int64_t floor_mod(int64_t a, int64_t b) noexcept {
  const int64_t r = a % b;  // not a - floor_div(a, b) * b, which overflows near INT64_MIN
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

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

// The value of two ASCII digits at p[0..2), or -1 if either is not a digit.
constexpr int two_digits(const char* p) noexcept {
  const unsigned high = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned low = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  return high < 10 && low < 10 ? static_cast<int>(high * 10 + low) : -1;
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
  // Fixed layout up to the seconds, "YYYY-MM-DDTHH:MM:SS", and at least
  // one more character for the offset.
  if (text.size() < 20) return std::nullopt;
  const char* p = text.data();
  const int century = two_digits(p);
  const int year_of_century = two_digits(p + 2);
  const int month = two_digits(p + 5);
  const int day = two_digits(p + 8);
  const int hour = two_digits(p + 11);
  const int minute = two_digits(p + 14);
  const int second = two_digits(p + 17);
  if ((century | year_of_century | month | day | hour | minute | second) < 0 || p[4] != '-' ||
      p[7] != '-' || (p[10] != 'T' && p[10] != 't' && p[10] != ' ') || p[13] != ':' ||
      p[16] != ':') {
    return std::nullopt;
  }
  const int year = century * 100 + year_of_century;
  // A leap second (:60) is accepted as RFC 3339 allows and counts as the
  // first second of the next minute, since the time scale has no room for it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  int64_t fraction_nanos = 0;
  if (p[pos] == '.') {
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
    if (text.size() - pos < 6) return std::nullopt;
    const int offset_hour = two_digits(p + pos + 1);
    const int offset_minute = two_digits(p + pos + 4);
    if (offset_hour < 0 || offset_minute < 0 || p[pos + 3] != ':' || offset_hour > 23 ||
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
  Rfc3339Text text;
  return std::string(format_rfc3339_utc(utc, text));
}

std::string_view format_rfc3339_utc(UtcDateTime utc, Rfc3339Text& out) noexcept {
  const int64_t nanos_total = utc.time_since_epoch().count();
  const int64_t seconds = floor_div(nanos_total, NANOS_PER_SECOND);
  const int64_t nanos = floor_mod(nanos_total, NANOS_PER_SECOND);
  const CivilDate date = civil_from_days(floor_div(seconds, SECONDS_PER_DAY));
  const int64_t second_of_day = floor_mod(seconds, SECONDS_PER_DAY);

  // The representable range (1677-2262) always has four-digit years.
  char* const buffer = out.data();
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
  return std::string_view(buffer, static_cast<std::size_t>(p - buffer));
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
