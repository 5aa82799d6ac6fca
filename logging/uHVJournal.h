// Under systemd the journal collects a service's standard error, and reads a
// "<n>" in front of a line as the line's syslog priority. The logger hands
// each WARNING and ERROR line to EchoToJournal as well, so that
// `journalctl -p warning` shows them; the daily log files are not touched.
//
// The echo is on when systemd started the process: JOURNAL_STREAM names the
// device and inode of standard error (systemd's check that the stream is
// still the journal's), or NOTIFY_SOCKET is set (a notify-type unit). The
// environment is read once, at the first line.
//
// In the foreground (console mode without a window) every line the logger
// writes can be echoed to standard error as well (SetLogEchoToTerminal):
// there is no journal then, and the administrator watches the terminal.
//
// Any thread. Never throws; a failed write is ignored (the log file has the
// line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Writes the line to standard error (one write) when the echo is on: "<4>"
// (warning) or "<3>" (error) and the line, CR and LF in it made blanks, and
// a line end; nothing for the other tags.
void EchoToJournal(std::string_view AType, std::string_view ALine);

// Writes `ALine` to the journal only, at priority info ("<6>"), when the
// echo is on; the log files never see it. For the service's one line per
// run, which the log files (whose lines are fixed) do not have.
void JournalInfo(std::string_view ALine);

// Echo every logged line, whatever its tag, to standard error as it is
// written to the log file (off by default; not when the journal echo is on,
// which keeps to warnings and errors).
void SetLogEchoToTerminal(bool AEnabled);

// Tests: forces the echo on or off; std::nullopt reads the environment again.
void SetJournalEchoForTesting(std::optional<bool> AEnabled);
