#include "uHVDateScan.h"

#include <string>

namespace datescan {
namespace {

class TScanner {
public:
    explicit TScanner(std::string_view text) : FText(text) {}

    void Blanks() {
        while (FPos < FText.size() && FText[FPos] == ' ')
            ++FPos;
    }
    bool Char(char c) {
        Blanks();
        if (FPos < FText.size() && FText[FPos] == c) {
            ++FPos;
            return true;
        }
        return false;
    }
    // Up to four digits; `length` is the number of digits read.
    bool Number(int &value, int &length) {
        Blanks();
        value = 0;
        length = 0;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9' && length < 4) {
            value = value * 10 + (FText[FPos] - '0');
            ++length;
            ++FPos;
        }
        return length > 0;
    }
    // Digits after a decimal point as a fraction of a second, in ms.
    bool Fraction(int &msec) {
        int digits = 0;
        msec = 0;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9' && digits < 3) {
            msec = msec * 10 + (FText[FPos] - '0');
            ++digits;
            ++FPos;
        }
        if (digits == 0)
            return false;
        for (int k = digits; k < 3; ++k)
            msec *= 10;
        return true;
    }
    bool AtEnd() {
        Blanks();
        return FPos >= FText.size();
    }

private:
    std::string_view FText;
    std::size_t FPos = 0;
};

struct TDateParts {
    int Year = 0, Month = 0, Day = 0;
};

std::optional<TDateParts> ScanDate(TScanner &s, char separator, TDateOrder order) {
    int n1 = 0, n2 = 0, n3 = 0, l1 = 0, l2 = 0, l3 = 0;
    if (!s.Number(n1, l1) || !s.Char(separator) || !s.Number(n2, l2))
        return std::nullopt;
    const int currentYear = DecodeDateTime(Now()).Year;
    TDateParts d;
    int yearLength = 4;
    if (s.Char(separator)) {
        if (!s.Number(n3, l3))
            return std::nullopt;
        switch (order) {
        case TDateOrder::MDY:
            d = {n3, n1, n2};
            yearLength = l3;
            break;
        case TDateOrder::DMY:
            d = {n3, n2, n1};
            yearLength = l3;
            break;
        case TDateOrder::YMD:
            d = {n1, n2, n3};
            yearLength = l1;
            break;
        }
        if (yearLength <= 2) {
            // The 100-year window starting 50 years before today.
            const int base = currentYear - 50;
            d.Year += base / 100 * 100;
            if (d.Year < base)
                d.Year += 100;
        }
    } else {
        d.Year = currentYear;
        if (order == TDateOrder::DMY) {
            d.Day = n1;
            d.Month = n2;
        } else {
            d.Month = n1;
            d.Day = n2;
        }
    }
    // A date may end with its separator ("12/31/99/").
    s.Char(separator);
    return d;
}

} // namespace

std::optional<TDateTime> StrToDate(std::string_view text, char separator, TDateOrder order) {
    TScanner s(text);
    const auto d = ScanDate(s, separator, order);
    if (!d || !s.AtEnd())
        return std::nullopt;
    return TryEncodeDateTime(d->Year, d->Month, d->Day);
}

std::optional<TDateTime> StrToDateTime(std::string_view text, char dateSeparator,
                                       TDateOrder order, char timeSeparator) {
    TScanner s(text);
    const auto d = ScanDate(s, dateSeparator, order);
    if (!d)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0, msec = 0, len = 0;
    if (!s.AtEnd()) {
        if (!s.Number(hour, len) || len > 2 || !s.Char(timeSeparator) || !s.Number(minute, len) ||
            len > 2)
            return std::nullopt;
        if (s.Char(timeSeparator)) {
            if (!s.Number(second, len) || len > 2)
                return std::nullopt;
            if (s.Char('.') && !s.Fraction(msec))
                return std::nullopt;
        }
        if (!s.AtEnd())
            return std::nullopt;
    }
    return TryEncodeDateTime(d->Year, d->Month, d->Day, hour, minute, second, msec);
}

} // namespace datescan
