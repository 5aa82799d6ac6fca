#include "uHVDateTime.h"

#include "uHVExceptions.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// The fixed clock of the tests; NaN means "read the real clock". One
// atomic double keeps set, advance and read free of locks and tearing.
std::atomic<double> gFixedNow{std::numeric_limits<double>::quiet_NaN()};

constexpr std::int64_t MSecsPerDayInt = 86400000;

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard
// Hinnant's days_from_civil).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct TCivil {
    std::int64_t Year;
    unsigned Month, Day;
};

constexpr TCivil CivilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr std::int64_t EpochDays = DaysFromCivil(1899, 12, 30);

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : Days[month - 1];
}

// Whole days since 1899-12-30 and milliseconds into that day, rounded to
// the nearest millisecond as a whole (so 23:59:59.9999 is the next day).
// Before the epoch the day counts towards zero and the time is the
// absolute fractional part.
void SplitValue(TDateTime value, std::int64_t &days, std::int64_t &msec) {
    if (!std::isfinite(value))
        value = 0;
    const std::int64_t total = std::llround(value * MSecsPerDay);
    days = total / MSecsPerDayInt;
    msec = std::llabs(total) % MSecsPerDayInt;
}

std::string Pad(std::int64_t value, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
    return buf;
}

bool StartsWithNoCase(std::string_view text, std::size_t pos, std::string_view prefix) {
    if (text.size() - pos < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[pos + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the pattern holds an am/pm marker outside quotes: the hour
// letters then use the 12-hour clock.
bool HasAmPm(std::string_view pattern) {
    char quote = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (StartsWithNoCase(pattern, i, "ampm") || StartsWithNoCase(pattern, i, "am/pm") ||
                   StartsWithNoCase(pattern, i, "a/p")) {
            return true;
        }
    }
    return false;
}

constexpr const char *ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *LongMonthNames[12] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
constexpr const char *ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *LongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

} // namespace

TDateTime Now() {
    const double fixed = gFixedNow.load(std::memory_order_acquire);
    if (!std::isnan(fixed))
        return fixed;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToLocalDateTime(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime Date() {
    std::int64_t days = 0, msec = 0;
    SplitValue(Now(), days, msec);
    return static_cast<TDateTime>(days);
}

void SetNowForTesting(std::optional<TDateTime> value) {
    gFixedNow.store(value ? *value : std::numeric_limits<double>::quiet_NaN(),
                    std::memory_order_release);
}

void AdvanceNowForTesting(double days) {
    double current = gFixedNow.load(std::memory_order_acquire);
    while (!std::isnan(current) &&
           !gFixedNow.compare_exchange_weak(current, current + days, std::memory_order_acq_rel)) {
    }
}

std::optional<TDateTime> TryEncodeDateTime(int year, int month, int day, int hour, int minute,
                                           int second, int msec) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return std::nullopt;
    const double date = static_cast<double>(DaysFromCivil(year, month, day) - EpochDays);
    const double time =
        static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / MSecsPerDay;
    // Before the epoch the time still counts forward from the day's start.
    return date < 0 ? date - time : date + time;
}

namespace {

// The stored form as a continuous count of days, and back.
double ToTimeLine(TDateTime value) {
    if (value >= 0)
        return value;
    const double day = std::trunc(value);
    return day + std::fabs(value - day);
}

TDateTime FromTimeLine(double line) {
    if (line >= 0)
        return line;
    const double day = std::floor(line);
    const double time = line - day;
    return day - time;
}

} // namespace

TDateTime IncDateTime(TDateTime value, double days) {
    return FromTimeLine(ToTimeLine(value) + days);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec) {
    if (auto value = TryEncodeDateTime(year, month, day, hour, minute, second, msec))
        return *value;
    throw EConvertError("Invalid argument to date encode");
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    std::int64_t days = 0, msec = 0;
    SplitValue(value, days, msec);
    const TCivil civil = CivilFromDays(days + EpochDays);
    TDateTimeParts parts;
    parts.Year = static_cast<int>(civil.Year);
    parts.Month = static_cast<int>(civil.Month);
    parts.Day = static_cast<int>(civil.Day);
    parts.Hour = static_cast<int>(msec / 3600000);
    parts.Minute = static_cast<int>(msec / 60000 % 60);
    parts.Second = static_cast<int>(msec / 1000 % 60);
    parts.MSec = static_cast<int>(msec % 1000);
    return parts;
}

int DayOfWeek(TDateTime value) {
    std::int64_t days = 0, msec = 0;
    SplitValue(value, days, msec);
    // 1899-12-30 was a Saturday (7).
    const std::int64_t r = ((days + 6) % 7 + 7) % 7;
    return static_cast<int>(r) + 1;
}

TDateTime UnixToLocalDateTime(std::time_t seconds, int msec) {
    tm local{};
    if (!localtime_r(&seconds, &local))
        return 0;
    const double date = static_cast<double>(
        DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) -
        EpochDays);
    // A leap second (tm_sec 60) is folded into the last second of the minute.
    const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;
    const double time =
        static_cast<double>(((local.tm_hour * 60 + local.tm_min) * 60 + sec) * 1000 + msec) /
        MSecsPerDay;
    return date < 0 ? date - time : date + time;
}

std::time_t LocalDateTimeToUnix(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    tm local{};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_min = p.Minute;
    local.tm_sec = p.Second;
    local.tm_isdst = -1;
    return mktime(&local);
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    const bool twelveHour = HasAmPm(pattern);
    std::string out;
    std::size_t i = 0;
    const auto runLength = [&](char letter) {
        std::size_t n = 0;
        while (i + n < pattern.size() && Lower(pattern[i + n]) == letter)
            ++n;
        return n;
    };
    while (i < pattern.size()) {
        const char c = pattern[i];
        const char lc = Lower(c);
        if (c == '"' || c == '\'') {
            const std::size_t end = pattern.find(c, i + 1);
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
            out.append(pattern.substr(i + 1, stop - i - 1));
            i = end == std::string_view::npos ? pattern.size() : end + 1;
            continue;
        }
        if (StartsWithNoCase(pattern, i, "ampm")) {
            out += p.Hour < 12 ? "AM" : "PM";
            i += 4;
            continue;
        }
        if (StartsWithNoCase(pattern, i, "am/pm")) {
            // The case of the marker follows the case of the pattern.
            const bool upper = c == 'A';
            out += p.Hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
            i += 5;
            continue;
        }
        if (StartsWithNoCase(pattern, i, "a/p")) {
            const bool upper = c == 'A';
            out += p.Hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
            i += 3;
            continue;
        }
        switch (lc) {
        case 'y': {
            const std::size_t n = runLength('y');
            out += n <= 2 ? Pad(p.Year % 100, 2) : Pad(p.Year, 4);
            i += n;
            continue;
        }
        case 'm': {
            const std::size_t n = runLength('m');
            if (n == 1)
                out += std::to_string(p.Month);
            else if (n == 2)
                out += Pad(p.Month, 2);
            else if (n == 3)
                out += ShortMonthNames[p.Month - 1];
            else
                out += LongMonthNames[p.Month - 1];
            i += n;
            continue;
        }
        case 'd': {
            const std::size_t n = runLength('d');
            if (n == 1)
                out += std::to_string(p.Day);
            else if (n == 2)
                out += Pad(p.Day, 2);
            else if (n == 3)
                out += ShortDayNames[DayOfWeek(value) - 1];
            else
                out += LongDayNames[DayOfWeek(value) - 1];
            i += n;
            continue;
        }
        case 'h': {
            const std::size_t n = runLength('h');
            int hour = p.Hour;
            if (twelveHour) {
                hour %= 12;
                if (hour == 0)
                    hour = 12;
            }
            out += n == 1 ? std::to_string(hour) : Pad(hour, 2);
            i += n;
            continue;
        }
        case 'n': {
            const std::size_t n = runLength('n');
            out += n == 1 ? std::to_string(p.Minute) : Pad(p.Minute, 2);
            i += n;
            continue;
        }
        case 's': {
            const std::size_t n = runLength('s');
            out += n == 1 ? std::to_string(p.Second) : Pad(p.Second, 2);
            i += n;
            continue;
        }
        case 'z': {
            const std::size_t n = runLength('z');
            out += n >= 3 ? Pad(p.MSec, 3) : std::to_string(p.MSec);
            i += n;
            continue;
        }
        default:
            // "/" and ":" stand for the date and time separators, which are
            // "/" and ":" themselves; everything else is copied.
            out += c;
            ++i;
        }
    }
    return out;
}
