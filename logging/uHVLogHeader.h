// The system and machine blocks of the start-of-log header, collected from
// Linux: the locale's language and region, host and domain names, the
// processor (/proc/cpuinfo), the firmware (/sys/class/dmi/id), the network
// adapters (/sys/class/net) and the mounted file systems, which stand in
// for drive letters.
//
// Any thread may call these; they read files and probe mounts, so they cost
// a few milliseconds and belong to start-up only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The system block ("Language : ...", "Locale   : ...", "Computer : ...",
// "Domain   : ..."), followed by the machine block when AMachineInfo.
// Throws when the information cannot be collected.
std::vector<std::string> SystemBlockLines(bool AMachineInfo);

// The machine block alone.
std::vector<std::string> MachineBlockLines();

// "Language" display name for a POSIX locale name such as "de_CH.UTF-8":
// "German (Switzerland)"; "[could not be determined]" for "C", "POSIX" or
// an unknown language.
std::string LanguageDisplayName(std::string_view ALocaleName);
// English name of the language alone ("German"); empty when unknown.
std::string LanguageEnglishName(std::string_view ALocaleName);

// "00:1a:2b:3c:4d:5e" as "00-1a-2b-3c-4d-5e"; empty when it is not six
// hexadecimal bytes.
std::string FormatMacAddress(std::string_view ASysfsAddress);

// A firmware date "mm/dd/yyyy" (else "yyyy/mm/dd", else zero) formatted
// "mm/dd/yyyy hh:nn:ss".
std::string FormatBiosDate(std::string_view AText);
