// The switches of VarnelRPro9Configurator and the options Qt reads from the
// same command line, for the usage text and for refusing an unknown switch
// before any window opens.
#pragma once

#include "uHVCommandLine.h"

#include <span>
#include <string_view>

inline constexpr std::string_view ConfiguratorProgramName = "VarnelRPro9Configurator";

inline constexpr std::string_view ConfiguratorUsageSummary =
    "The settings window of the Varnel connector; Qt's options (-platform, -display, -style, "
    "...) are accepted as well.";

std::span<const TSwitchDef> ConfiguratorSwitches();
