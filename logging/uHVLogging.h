// The trace logger: one per process, reached through the unit-level
// procedures below. A line is built in the caller's thread and handed to a
// writer thread that stamps it and appends it to the day's log file
// "<module>_yyyymmdd.log" in LogDir (see uHVLogThread.h).
//
// Line format: "yyyy-mm-dd hh:nn:ss.zzz | " + tag + "|" + area cut or
// padded to 50 characters + "| " + message.
//
// Every procedure may be called from any thread, never throws, and does
// nothing before InitLogging or after DoneLogging.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

// The six type tags, 9 characters each.
inline constexpr const char *LogTagInfo = " INFO    ";
inline constexpr const char *LogTagDebug = " DEBUG   ";
inline constexpr const char *LogTagError = " ERROR   ";
inline constexpr const char *LogTagWarning = " WARNING ";
inline constexpr const char *LogTagEnter = " >> ENTER";
inline constexpr const char *LogTagExit = " << EXIT ";

void LogMessage(int ALevel, std::string_view AMsg, std::string_view AType, std::string_view AArea);
void LogEnter(int ALevel, std::string_view AArea, std::string_view AProcID = "");
void LogExit(int ALevel, std::string_view AArea, std::string_view AProcID = "");
void LogValue(int ALevel, std::string_view AValueName, std::string_view AValue, int ADots,
              std::string_view AType, std::string_view AArea);
void LogDebug(std::string_view AMsg, std::string_view AMethod);
// Class name of E, " in ", AMethod, ": ", message (level 0, ERROR, empty area).
void LogException(const std::exception &E, std::string_view AMethod, std::string_view AProcID = "");
void LogInfo(int ALevel, std::string_view AMsg, std::string_view AArea);
void LogError(std::string_view AMsg, std::string_view AMethod);

// Creates the process logger when there is none, then starts it (once).
void InitLogging(const std::string &AModuleName, bool AIncludeTime);
// Ends and frees the process logger: what is queued is written first,
// within a short deadline.
void DoneLogging();
void ApplyLogLevel(int Value);
// The process logger's threshold, or -1 without one.
int CurrentLogLevel();
void ApplyLoggingEnabled(bool Value);
