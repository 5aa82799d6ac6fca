// Text from outside the program (server replies, database texts, file
// names, settings values) made safe to show on a terminal or write to a
// log: control characters could otherwise move the cursor, retitle the
// window, clear the screen or forge log lines.
#pragma once

#include <string>
#include <string_view>

// `text` with every C0 control character (U+0000..U+001F), DEL (U+007F), C1
// control character (U+0080..U+009F) and every byte that is not part of
// valid UTF-8 written as "\xNN" (the code point, or the byte, in two
// lower-case hexadecimal digits); everything else, other UTF-8 characters
// included, stays as it is. With `keepLineBreaks`, a CR LF pair stays a line
// break (a message of several lines of our own), while a lone CR or LF is
// escaped as well. Text without anything to escape comes back unchanged at
// the cost of one pass over it. Any thread.
std::string VisibleText(std::string_view text, bool keepLineBreaks = false);

// Whether VisibleText would change `text`.
bool NeedsVisibleText(std::string_view text, bool keepLineBreaks = false);

// `text` of several lines ended by LF (a report of our own that holds
// outside text): every line through VisibleText, the LF line ends kept.
std::string VisibleLines(std::string_view text);
