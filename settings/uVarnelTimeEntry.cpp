#include "uVarnelTimeEntry.h"

#include "uHVGeneral.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <cstdio>

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Character at 1-based position `pos`, or NUL past the end.
char At(const std::string &s, std::size_t pos) {
    return pos <= s.size() ? s[pos - 1] : '\0';
}

TTimeEntry Reject(const std::string &s) {
    return {false, s};
}

std::string TwoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

} // namespace

TTimeEntry NormaliseTimeEntry(std::string_view ATyped) {
    std::string s = UpperCase(Trim(ATyped));
    if (s.empty())
        return {true, ""};
    if (At(s, 2) == ':')
        s.insert(0, "0");
    if (At(s, 3) != ':')
        return Reject(s);
    while (At(s, 6) == ' ' && At(s, 7) == ' ')
        s.erase(5, 1);
    if (s.size() < 5 || s.size() > 8)
        return Reject(s);

    // Hours 13 to 29 are afternoon hours on the 24-hour clock.
    const bool afternoon = At(s, 1) == '2' || (At(s, 1) == '1' && At(s, 2) > '2');
    if (afternoon) {
        // The hour is converted before its digits are checked below; a
        // non-digit here is a typing error like any other.
        if (!IsDigit(At(s, 2)))
            return Reject(s);
        const int hour = (At(s, 1) - '0') * 10 + (At(s, 2) - '0');
        s.replace(0, 2, TwoDigits(hour - 12));
        if (s.size() == 5)
            s += " PM";
    } else if (s.size() == 5) {
        if (s.compare(0, 2, "00") == 0)
            s.replace(0, 2, "12");
        s += " AM";
    }
    if (s.size() > 5 && At(s, 6) != ' ')
        s.insert(5, " ");

    if (!(At(s, 1) >= '0' && At(s, 1) <= '2') || !IsDigit(At(s, 2)) || !IsDigit(At(s, 4)) ||
        !IsDigit(At(s, 5)) || !(At(s, 7) == 'A' || At(s, 7) == 'P') || At(s, 8) != 'M')
        return Reject(s);
    // Exactly "hh:nn AM" in shape now; the clock decides the rest (minutes
    // up to 59, hours up to 12 with AM/PM).
    if (s.size() != 8)
        return Reject(s);
    const auto value = ParseTimeOfDay(s);
    if (!value)
        return Reject(s);
    return {true, TimeOfDayText(*value)};
}
