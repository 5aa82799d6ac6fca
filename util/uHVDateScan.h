// Lenient reading of dates and times typed as numbers and separators, in
// the manner of the Windows design's StrToDate: blanks may surround the
// numbers, a number has at most four digits, a year of one or two digits
// is placed in the 100-year window that starts 50 years before today, and
// a date given as two numbers takes the current year. Internal to util/.
#pragma once

#include "uHVDateTime.h"

#include <optional>
#include <string_view>

namespace datescan {

enum class TDateOrder { MDY, DMY, YMD };

// The whole text as a date (no time part), or std::nullopt.
std::optional<TDateTime> StrToDate(std::string_view text, char separator, TDateOrder order);

// The whole text as a date optionally followed by a time "h:n[:s[.f]]";
// the fraction has 1 to 3 digits and is a fraction of a second.
std::optional<TDateTime> StrToDateTime(std::string_view text, char dateSeparator,
                                       TDateOrder order, char timeSeparator);

} // namespace datescan
