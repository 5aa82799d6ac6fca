#include "uVarnelConfiguratorSwitches.h"

namespace {

constexpr TSwitchDef Switches[] = {
    {"registryroot", "<dir>", "use the registry under <dir> (a demo installation)"},
    {"screenshots", "<dir>", "write pictures of the windows into <dir> and end"},
    {"loglevel", "<0..9>", "log level of this run"},
    {"logmachine", "<Y|N>", "Y: start the log with the machine's description"},
    {"tracelogdir", "<dir>", "also write the start-up trace file into <dir>"},
};


} // namespace

std::span<const TSwitchDef> ConfiguratorSwitches() { return Switches; }
