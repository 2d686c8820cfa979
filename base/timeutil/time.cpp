/*
 * Turns instants into calendar fields and text, and reads them back. An instant is held as Unix
 * seconds plus nanoseconds, and FromUnix normalises that pair for the other constructors and for
 * the arithmetic. Calendar work goes through a day count since 1970: Date and ParseRFC3339 go from
 * fields to days, Fields goes from days to fields, and the formatters print what Fields returns.
 * The offset is added just for display and subtracted once when parsing, so the stored seconds
 * stay in UTC.
 */
#include "base/timeutil/time.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace timeutil {

namespace {

constexpr int64_t kNs = 1'000'000'000;
__extension__ typedef __int128 Int128;  // spans the whole range in nanoseconds

// Rounds toward negative infinity where plain division rounds toward zero, so times before 1970
// land in the right day: -1 / 86400 gives day -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01 the month index is 10 and doy 306; with era 4 and yoe 369, doe is 135080 and
  // the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so that the last day of a leap year does not spill
  // into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::string OffsetText(int32_t off, bool colon) {
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string Fraction(int32_t nsec) {
  if (nsec == 0) return "";
  // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then ".005".
  std::string f = fmt::format("{:09}", nsec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // The carry must reach sec before nsec is reduced. Afterwards nsec is in 0..999999999 even for
  // negative input: (0, -1) becomes (-1, 999999999). Comparison relies on this single form.
  sec += FloorDiv(nsec, kNs);
  nsec -= FloorDiv(nsec, kNs) * kNs;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return FromUnix(days * 86400 + hour * 3600 + min * 60 + sec, nsec);
}

// As nsec_ is never negative, this rounds down before 1970 too.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(std::chrono::nanoseconds d) const {
  // The remainder has the sign of d, so the nanosecond sum may be negative or exceed a second;
  // FromUnix carries it. The result starts at offset zero, hence the copy below.
  Time t = FromUnix(sec_ + d.count() / kNs, nsec_ + d.count() % kNs);
  t.offset_ = offset_;
  return t;
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Measured from the zero time (January 1 of year 1); 128-bit to hold the whole range.
  Int128 since = static_cast<Int128>(sec_ - kZeroUnix) * kNs + nsec_;
  since -= since % d.count();
  Time t =
      FromUnix(kZeroUnix + static_cast<int64_t>(since / kNs), static_cast<int64_t>(since % kNs));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::operator-(const Time& o) const {
  Int128 d = static_cast<Int128>(sec_ - o.sec_) * kNs + (nsec_ - o.nsec_);
  // Saturates at about 292 years either way instead of wrapping.
  if (d > INT64_MAX) d = INT64_MAX;
  if (d < INT64_MIN) d = INT64_MIN;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Time::Civil Time::Fields() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  // Adding 11 (4 for Thursday plus 7) keeps the sum positive for negative days: day -1 gives 10 %
  // 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string Time::FormatRFC3339() const {
  Civil c = Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, offset_ == 0 ? "Z" : OffsetText(offset_, true));
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, Fraction(nsec_),
                     offset_ == 0 ? "Z" : OffsetText(offset_, true));
}

std::string Time::String() const {
  Civil c = Fields();
  std::string off = OffsetText(offset_, false);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, Fraction(nsec_), off, offset_ == 0 ? "UTC" : off);
}

errors::Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return errors::Failf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse",
                         text::Quote(s));
  };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must precede the direct indexing; 20 is the 19 characters up to the seconds
  // plus at least a "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February 29 passes here and is settled by the
  // leap test.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // ".5" gives 500000000. After nine digits scale is 0, so further digits are accepted but cut
    // off.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t = Date(y, mo, d, h, mi, se, nsec);
  // The fields were read as if UTC: 12:00+02:00 becomes 10:00Z, and the offset is kept for
  // display.
  t.sec_ -= off;
  t.offset_ = off;
  return t;
}

}  // namespace timeutil
