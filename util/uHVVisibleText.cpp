#include "uHVVisibleText.h"

namespace {

// The length of the valid UTF-8 sequence at `text[i]` (a byte of 0x80 or
// more), or 0 when it is none.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    std::size_t n;
    unsigned min;
    unsigned cp;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        min = 0x80;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        min = 0x800;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        min = 0x10000;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// What stands at text[i]: how many bytes, and whether it must be escaped
// (then `code` is what the escape shows).
std::size_t Classify(std::string_view text, std::size_t i, bool keepLineBreaks, bool &escape,
                     unsigned &code) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        if (keepLineBreaks && b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            escape = false;
            return 2;
        }
        escape = b < 0x20 || b == 0x7F;
        code = b;
        return 1;
    }
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
        escape = true;
        code = b;
        return 1;
    }
    // U+0080..U+009F is C2 80..C2 9F.
    escape = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    code = static_cast<unsigned char>(text[i + 1]);
    return n;
}

bool Plain(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F)
            return false;
    }
    return true;
}

} // namespace

bool NeedsVisibleText(std::string_view text, bool keepLineBreaks) {
    if (Plain(text))
        return false;
    bool escape = false;
    unsigned code = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += Classify(text, i, keepLineBreaks, escape, code);
        if (escape)
            return true;
    }
    return false;
}

std::string VisibleText(std::string_view text, bool keepLineBreaks) {
    if (!NeedsVisibleText(text, keepLineBreaks))
        return std::string(text);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    bool escape = false;
    unsigned code = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Classify(text, i, keepLineBreaks, escape, code);
        if (escape) {
            out += "\\x";
            out += Hex[(code >> 4) & 0xF];
            out += Hex[code & 0xF];
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string VisibleLines(std::string_view text) {
    if (!NeedsVisibleText(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find('\n', pos);
        out += VisibleText(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        if (end == std::string_view::npos)
            break;
        out += '\n';
        pos = end + 1;
    }
    return out;
}
