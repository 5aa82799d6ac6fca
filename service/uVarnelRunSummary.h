// The one line a run of the service leaves in systemd's journal and in its
// unit's status text (the log files, whose lines are fixed, do not get it).
#pragma once

#include "uVarnelRunHistory.h"

#include <string>

// "delivered: 1234 items, 56789 bytes in 3.2 s", "not delivered (<reason>):
// ...", or the record's "skipped: <reason>" for a run that did not run.
std::string RunSummaryText(const TRunRecord &ARecord);

// Hands the run's summary to the service host (ReportServiceRunResult),
// which writes it to the journal with the next run; nothing outside a
// service.
void ReportRunToService(const TRunRecord &ARecord);
