// File names made from settings text: the batch file of a merchant is named
// after the merchant ID, which the retailer types freely.
#pragma once

#include <string>
#include <string_view>

// The characters of AText that may stand in a file name: ASCII letters and
// digits and ! & ( ) - [ ] _ { } ~. Every other character (blanks, dots,
// slashes, "#", anything outside ASCII) is left out, so the result names a
// file inside its folder and never a path out of it. Empty when nothing is
// left. Any thread.
std::string FileNameStem(std::string_view AText);
