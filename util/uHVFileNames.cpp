#include "uHVFileNames.h"

namespace {

bool AllowedNameChar(unsigned char c) {
    return c == '!' || c == '&' || c == '(' || c == ')' || c == '-' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z') || c == '[' || c == ']' || c == '_' || (c >= 'a' && c <= 'z') ||
           c == '{' || c == '}' || c == '~';
}

} // namespace

std::string FileNameStem(std::string_view AText) {
    // The allowed characters are all ASCII, so working on the UTF-8 bytes
    // drops exactly what the Windows-1252 form would lose.
    std::string name;
    for (const char c : AText)
        if (AllowedNameChar(static_cast<unsigned char>(c)))
            name += c;
    return name;
}
