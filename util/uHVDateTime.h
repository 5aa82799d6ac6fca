// Date-time values and the system clock.
//
// A TDateTime is a count of days since 1899-12-30 00:00 as a double; the
// fractional part is the time of day. Values before the epoch keep the
// same convention as the rest of the system (the integral part is the day,
// the absolute fractional part the time).
//
// Now() is the only way the system reads "now": tests set it with
// SetNowForTesting instead of waiting for real time. All functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

using TDateTime = double;

// Milliseconds in a day, and one millisecond as a fraction of a day.
inline constexpr double MSecsPerDay = 86400000.0;
inline constexpr double OneMillisecond = 1.0 / MSecsPerDay;
inline constexpr double OneSecond = 1.0 / 86400.0;
inline constexpr double OneMinute = 1.0 / 1440.0;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

// Local date and time now, from the settable clock.
TDateTime Now();
// Today's date at midnight.
TDateTime Date();

// Fixes the clock at `value` (local time); std::nullopt returns to the real
// clock. Safe to call from any thread.
void SetNowForTesting(std::optional<TDateTime> value);
// Moves a fixed clock forward by `days`; on the real clock it does nothing.
void AdvanceNowForTesting(double days);

// Builds a value (years 1 to 9999); returns std::nullopt for an invalid
// date or time.
std::optional<TDateTime> TryEncodeDateTime(int year, int month, int day, int hour = 0,
                                           int minute = 0, int second = 0, int msec = 0);
// As TryEncodeDateTime but throws EConvertError for invalid parts.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int msec = 0);
// Splits a value, rounded to the nearest millisecond. NaN and infinities
// decode as the epoch.
TDateTimeParts DecodeDateTime(TDateTime value);

// Moves `value` by `days` along the time line: what a clock shows that
// much later (or earlier, for negative `days`). Plain addition is wrong
// across the epoch, where the stored form counts the day backwards but the
// time of day forwards.
TDateTime IncDateTime(TDateTime value, double days);

// Sunday = 1 ... Saturday = 7.
int DayOfWeek(TDateTime value);

// Conversions between the local-time TDateTime and POSIX time, through
// localtime_r and mktime (the TZ variable is honoured). LocalDateTimeToUnix
// drops the milliseconds; a local time that falls in a daylight-saving gap
// or overlap resolves as mktime does.
TDateTime UnixToLocalDateTime(std::time_t seconds, int msec = 0);
std::time_t LocalDateTimeToUnix(TDateTime value);

// Formats with the pattern letters yyyy, yy, mm, m, mmm, mmmm (English
// month names), dd, d, ddd, dddd (English day names), hh, h, nn, n, ss, s,
// zzz, z, and ampm ("AM"/"PM"), am/pm or a/p (in the pattern's case); an
// am/pm marker anywhere in the pattern switches hh and h to the 12-hour
// clock. Letters are case-insensitive. "/" and ":" are written as the locale's date and time
// separators ("/" and ":" here). Text in double or single quotes is copied
// as it stands; any other character is copied.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// True when both values fall on the same day.
inline bool SameDay(TDateTime a, TDateTime b) {
    return static_cast<std::int64_t>(a) == static_cast<std::int64_t>(b);
}
