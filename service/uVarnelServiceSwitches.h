// The switches of VarnelRPro9Service, for its usage text and for refusing
// a switch it does not know before anything starts.
#pragma once

#include "uHVCommandLine.h"

#include <span>
#include <string_view>

inline constexpr std::string_view ServiceProgramName = "VarnelRPro9Service";

// Every switch the program, its service host and its logger read.
std::span<const TSwitchDef> ServiceSwitches();

// The line under "Usage:" of the usage text.
inline constexpr std::string_view ServiceUsageSummary =
    "Without a switch it runs as the service; the switches choose another mode.";
