// The systemd side of installing a service (internal to the service host).
// Only the machine-wide registry root installs a unit: a service installed
// into another root (tests, demos) is not started at boot.
#pragma once

#include "uHVServiceHost.h"

#include <string>

// Writes /etc/systemd/system/<name>.service (start at boot when the start
// type is automatic; restart after an exit with a non-zero code) and
// enables it. Returns a notice when the step was skipped, else "". Raises
// EServiceError when the unit cannot be written or enabled.
std::string InstallSystemdUnit(const TServiceAttributes &attributes, const std::string &imagePath);

// Disables and stops the unit and removes it. Returns a notice when the
// step was skipped, else "". Raises EServiceError on failure.
std::string RemoveSystemdUnit(const TServiceAttributes &attributes);

// The unit file's text.
std::string SystemdUnitText(const TServiceAttributes &attributes, const std::string &imagePath);
