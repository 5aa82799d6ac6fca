// The systemd side of a service: the unit that -INSTALL writes (or the unit
// an installation package brought along), and which unit, if any, manages
// an installed service now. Only the machine-wide registry root installs a
// unit: a service installed into another root (tests, demos) is not started
// at boot.
//
// The service database records the managing unit in the value
// "SystemdUnit" of the service's key.
#pragma once

#include "uHVServiceHost.h"

#include <optional>
#include <string>

// Folders searched for unit files, the administrator's first.
inline constexpr const char *SystemdUnitFolders[] = {"/etc/systemd/system", "/lib/systemd/system",
                                                     "/usr/lib/systemd/system"};

// When a package shipped the unit attributes.PackagedUnit, records it and
// leaves it to the package. Otherwise writes
// /etc/systemd/system/<name>.service (start at boot when the start type is
// automatic; restart after an exit with a non-zero code; sandboxed as far as
// an unknown program folder allows), enables it and records it. Returns a
// notice when the step was skipped, else "". Raises EServiceError when the
// unit cannot be written or enabled. The service's key must exist.
std::string InstallSystemdUnit(const TServiceAttributes &attributes, const std::string &imagePath);

// Disables and stops the unit that -INSTALL wrote and removes it (a
// packaged unit is left to its package). Returns a notice when the step was
// skipped, else "". Raises EServiceError on failure.
std::string RemoveSystemdUnit(const TServiceAttributes &attributes);

// The unit file's text.
std::string SystemdUnitText(const TServiceAttributes &attributes, const std::string &imagePath);

// The unit ("<name>.service") through which systemd manages the installed
// service now: recorded in the service database, its file present, and
// systemd running as the init system. std::nullopt otherwise (then the
// service is started and stopped directly).
std::optional<std::string> ManagingSystemdUnit(const std::string &serviceName);

// Runs "systemctl --no-ask-password <verb> <unit>" as the calling account
// (polkit decides what a non-root caller may do), lets the calling thread's
// Qt events run while it waits, for at most `waitMs`. Returns "" when
// systemctl succeeded, else what went wrong (its error output, its exit
// code or the time-out).
std::string RunSystemctl(const std::string &verb, const std::string &unit, int waitMs);
