// VarToText: database field values as text.

#include "uHVGeneral.h"

#include "uHVCodePage.h"
#include "uHVDateScan.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void LogDebugLine(const std::string &message) {
    if (const TUtilDebugLogProc proc = UtilDebugLogProc())
        proc(message, "VarToText");
}

// The shortest decimal form with up to 15 significant digits: fixed
// notation while the integral part has at most 15 digits and the value is
// at least 0.00001, else "d.dddE<exp>"; no trailing zeros.
std::string GeneralNumber(double value) {
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    if (value == 0)
        return "0";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    // buffer: [-]d.dddddddddddddde[+-]xx
    std::string text = buffer;
    const bool negative = text.front() == '-';
    if (negative)
        text.erase(0, 1);
    const std::size_t e = text.find('e');
    const int exponent = std::atoi(text.c_str() + e + 1);
    std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = negative ? "-" : "";
    if (exponent < 15 && exponent >= -5) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto intDigits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
            } else {
                out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
    return out;
}

std::string FloatText(double value, int width, int decimals) {
    if (decimals == 0)
        return GeneralNumber(value);
    width = std::clamp(width, -100, 100);
    decimals = std::clamp(decimals, 0, 100);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%*.*f", width, decimals, value);
    return buffer;
}

// A text from the database: what survives the ANSI code page, and a date
// in one of the usual short forms turned into ISO form.
std::string StringText(std::string text) {
    // 7-bit text is the same in the code page: no conversion needed (the
    // usual case, and the scan converts every UPC and description).
    std::string converted;
    const std::string *chars = &text;
    if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
        converted = Utf8ToAnsi(text);
        text = AnsiToUtf8(converted);
        chars = &converted;
    }
    const std::string &ansi = *chars;
    // Positions are counted in characters, which are the ANSI bytes.
    const std::size_t n = ansi.size();
    const bool looksLikeDate =
        (n == 8 || n == 10) && ((ansi[2] == '/' && ansi[5] == '/') ||
                                (ansi[4] == '/' && ansi[7] == '/') ||
                                (ansi[2] == '-' && ansi[6] == '-'));
    if (!looksLikeDate)
        return text;
    LogDebugLine("Attempting to convert \"" + text + "\" to date...");
    const auto date = datescan::StrToDate(text, '/', datescan::TDateOrder::MDY);
    if (!date) {
        LogDebugLine("attempt failed! '" + text + "' is not a valid date");
        return text;
    }
    return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", *date);
}

std::string DateTimeText(const QDate &date, const QTime &time) {
    if (!date.isValid())
        return "(variant)";
    if (date == QDate(1899, 12, 30) && time == QTime(0, 0))
        return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", date.year(),
                  date.month(), date.day(), time.hour(), time.minute(), time.second());
    return buffer;
}

} // namespace

std::string VarToText(const QVariant &value, bool boolsAsDigits, int width, int decimals) {
    try {
        if (!value.isValid() || value.isNull())
            return {};
        switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Char:
        case QMetaType::SChar:
            return std::to_string(value.toLongLong());
        case QMetaType::UChar:
        case QMetaType::ULongLong:
            return std::to_string(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return FloatText(value.toDouble(), width, decimals);
        case QMetaType::QDateTime: {
            const QDateTime dt = value.toDateTime();
            return DateTimeText(dt.date(), dt.time());
        }
        case QMetaType::QDate:
            return DateTimeText(value.toDate(), QTime(0, 0));
        case QMetaType::QString:
            return StringText(value.toString().toStdString());
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            return StringText(AnsiToUtf8(std::string_view(bytes.constData(),
                                                          static_cast<std::size_t>(bytes.size()))));
        }
        case QMetaType::Bool:
            if (boolsAsDigits)
                return value.toBool() ? "1" : "0";
            return value.toBool() ? "TRUE" : "FALSE";
        default:
            return "(variant)";
        }
    } catch (const std::exception &) {
        // Only memory exhaustion can get here.
        return {};
    }
}

std::string DatabaseText(std::string AText) {
    try {
        return StringText(std::move(AText));
    } catch (const std::exception &) {
        // Only memory exhaustion can get here, as in VarToText.
        return {};
    }
}
