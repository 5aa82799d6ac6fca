// Text encodings. The system keeps text as UTF-8 in std::string. Files that
// the Windows design wrote in its ANSI code page (batch files, log
// files, the configuration file) are Windows-1252 here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 to Windows-1252 bytes. A character without a mapping, and any byte
// that is not valid UTF-8, becomes "?". The five code points 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D map to the bytes of the same value, as Windows does.
std::string Utf8ToAnsi(std::string_view utf8);

// Windows-1252 bytes to UTF-8. Every byte has a mapping.
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 to UTF-16 and back; invalid input (a broken UTF-8 sequence, an
// unpaired surrogate) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Round trip through the ANSI code page: what survives being stored as
// Windows-1252 text.
inline std::string AnsiRoundTrip(std::string_view utf8) { return AnsiToUtf8(Utf8ToAnsi(utf8)); }

// Number of characters (code points) in UTF-8 text; each broken sequence
// counts as one character.
std::size_t Utf8Length(std::string_view text);
// Byte offset of the character numbered `chars` (from 0), or the text's
// size when it has fewer characters.
std::size_t Utf8Offset(std::string_view text, std::size_t chars);
