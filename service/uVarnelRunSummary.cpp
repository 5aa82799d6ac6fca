/*
 * Builds the one-line summary of a run for the service host and passes it on. A skipped run gives
 * only its reason; any other run gives its item count, batch size and duration, headed by whether
 * the batch was delivered.
 */
#include "uVarnelRunSummary.h"

#include "uHVServiceHost.h"

#include <algorithm>
#include <cstdio>

std::string RunSummaryText(const TRunRecord &ARecord) {
    // The record's reason of a skipped run begins with "skipped: ".
    if (ARecord.Skipped)
        return ARecord.Reason.empty() ? std::string("skipped: another run was in progress")
                                      : ARecord.Reason;
    char seconds[32];
    // End and Start count days, so their difference times 86400 is seconds, held at zero when End
    // precedes Start; a difference of 0.0001 days prints as "8.6".
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::max(0.0, (ARecord.End - ARecord.Start) * 86400.0));
    const std::string counts = std::to_string(ARecord.Processed()) + " items, " +
                               std::to_string(ARecord.BatchBytes) + " bytes in " + seconds + " s";
    if (ARecord.Delivered)
        return "delivered: " + counts;
    return "not delivered (" +
           (ARecord.Reason.empty() ? std::string("see the log") : ARecord.Reason) + "): " + counts;
}

void ReportRunToService(const TRunRecord &ARecord) {
    try {
        ReportServiceRunResult(RunTimeText(ARecord.End), RunSummaryText(ARecord));
    } catch (...) {
        // Only the journal and the status text miss the run.
    }
}
