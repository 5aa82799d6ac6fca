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

// Tests: forces the echo on or off; std::nullopt reads the environment again.
void SetJournalEchoForTesting(std::optional<bool> AEnabled);
