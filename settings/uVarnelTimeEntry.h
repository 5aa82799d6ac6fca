// The rules by which the configurator reads a time of day typed into one of
// its time fields: a one-digit hour, a 24-hour time, "pm" without a blank
// and runs of blanks are all accepted and turned into "hh:nn AM" or
// "hh:nn PM" (12-hour clock).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

struct TTimeEntry {
    // True when the text is a time (or empty: no time set).
    bool Accepted = false;
    // Accepted: the text the field should show ("" or "hh:nn AM").
    // Rejected: the typed text upper-cased and normalised as far as the
    // rules got before the one that failed (shown in the error message).
    std::string Text;
};

// The steps, on S = the typed text trimmed and upper-cased (positions 1-based):
//  - empty: accepted, no time;
//  - "h:..." gets a leading "0"; character 3 must then be ":";
//  - a run of blanks after the minutes shrinks to one;
//  - 5 to 8 characters;
//  - hours 13 to 29 lose 12 and get " PM" when no AM/PM was typed; other
//    5-character texts get " AM", "00" becoming "12";
//  - "hh:nnPM" gets its blank;
//  - then "hh:nn AM" or "hh:nn PM" in shape, and a valid time on the
//    12-hour clock, written back as "hh:nn AM"/"hh:nn PM".
TTimeEntry NormaliseTimeEntry(std::string_view ATyped);
