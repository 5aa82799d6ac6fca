// What the service program and its console window plug-in share. The
// window (Qt Widgets) is not part of the service program: the desktop
// package ships it as VarnelRPro9ConsoleWindow.so beside the program, and
// console mode loads it from there when a display is available
// (uVarnelConsoleMode). The plug-in links Qt Widgets and nothing of ours;
// it reaches the connector only through the interfaces below.
//
// Both sides are built from one tree and installed together (the desktop
// package depends on the service package of the same version); the entry
// still refuses another interface version, so that a mismatched pair falls
// back to the terminal instead of calling through a wrong layout.
#pragma once

#include <memory>
#include <string>

inline constexpr int ConsoleWindowInterfaceVersion = 1;
inline constexpr const char *ConsoleWindowPluginFile = "VarnelRPro9ConsoleWindow.so";
inline constexpr const char *ConsoleWindowEntryName = "VarnelConsoleWindowMain";

// The connector logic object as the window sees it. Main thread only.
class TConsoleLogic {
public:
    virtual ~TConsoleLogic() = default;
    virtual bool Enabled() const = 0;
    // Enables the connector (the one-time start-up); raises what Enable
    // raises.
    virtual void Enable() = 0;
    virtual void Disable() = 0;
    virtual std::string VersionCaption() const = 0;
    virtual std::string BuildCaption() const = 0;
};

// What the program gives the plug-in's entry.
class TConsoleWindowHost {
public:
    virtual ~TConsoleWindowHost() = default;
    // Creates console mode's logic object (once the application object
    // exists); nullptr when its creation failed, which the host has logged
    // and shown on standard error.
    virtual std::unique_ptr<TConsoleLogic> CreateLogic() = 0;
};

// The plug-in's entry: runs console mode with its window until the window
// closes and returns the exit code; 1 when `interfaceVersion` is not the
// one it was built with.
using TConsoleWindowEntry = int (*)(int interfaceVersion, int argc, char *argv[],
                                    TConsoleWindowHost &host);
