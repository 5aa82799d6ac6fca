// The rules a setting's new value passes before it is saved: the same for
// the configurator's Save and the service's "-set", so that neither can
// write what the other refuses. Values are texts in the settings file's own
// form, keys the file's own key names (compared without regard to case).
//
// Pure functions on the record passed; any thread.
#pragma once

#include "uHVExceptions.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why Save refuses an interval below one minute.
inline constexpr const char *ScanIntervalTooShortText =
    "The interval must be at least 1 minute: a shorter interval would scan the inventory and "
    "upload it to Varnel Retail without pause. The configuration was not saved.";

// The interval's bounds, in minutes (the largest whose milliseconds still
// fit the setting).
inline constexpr int MinIntervalMinutes = 1;
inline constexpr int MaxIntervalMinutes = 0x7FFFFFFF / 60000;

// A value or key refused; the message names the key and the reason.
class ESettingRefused : public Exception {
public:
    using Exception::Exception;
};

// The file's keys, in the file's order.
std::vector<std::string> SettingKeys();

// The key as the file spells it ("included" -> "Included"), or
// std::nullopt when the file has no such key.
std::optional<std::string> KnownSettingKey(std::string_view key);

// A key whose value is a password: shown as "********".
bool IsSecretSetting(std::string_view key);

// The reason the value is refused for `key`, or std::nullopt when it is
// accepted (an empty value clears a setting that may be empty). The reasons
// for an interval below one minute and a time of day are the configurator's
// own texts (ScanIntervalTooShortText; 'Invalid date time entered: "<text>"').
std::optional<std::string> SettingProblem(std::string_view key, std::string_view value);

// Sets `key` of `s` (for "loglevel": `logLevel`) from its text after the
// check of SettingProblem, in the form the configurator would save (times
// as "hh:nn AM", texts trimmed, stores' Y/N upper case). Throws
// ESettingRefused "<key>: <reason>"; for an unknown key the message lists the
// known keys.
void ApplySetting(TConnectorSettings &s, int &logLevel, std::string_view key,
                  std::string_view value);

// What the store setting says for one location ("<sbs>.<store>"), as the
// configurator's grid takes it: the value of the first entry of that name
// (names compare without regard to case), trimmed and upper-cased; "N" when
// no entry names it. "Y" includes the store.
std::string IncludedChoice(const std::vector<std::string> &included, const std::string &location);

// Whether `location` ("<sbs>.<store>") is one of `known` (as the database
// lists its stores); the numbers compare by value, as the scan reads them
// ("01.1" is 1.1). A location that is not two numbers is unknown.
bool LocationKnown(const std::string &location, const std::vector<std::string> &known);

// Why the store entries of `included` ("<sbs>.<store>=Y|N") are refused
// against the database's stores `known`: every entry whose location the
// database does not have, Y or N, then the known ones; std::nullopt when
// all are known.
std::optional<std::string> UnknownStoresProblem(const std::vector<std::string> &included,
                                                const std::vector<std::string> &known);
