// The connector's metrics for central monitoring: when the environment
// variable VARNEL_METRICS_DIR names a folder (the node exporter's textfile
// folder), "varnel_connector.prom" is written there in the Prometheus text
// format (HELP and TYPE lines, no timestamps).
//
// One writer: the scheduled instance (the service, or a "-console"
// instance) writes the file at start, after each of its runs and retries,
// and within one idle tick (5 s) of noticing that the run history changed
// (a "-once", a Push Last). A "-once" writes it only while no scheduled
// instance runs, and then without the figures that only a scheduled
// instance has (runs_total, next_run_timestamp_seconds). So a counter never
// goes backwards while the service runs.
//
//   varnel_connector_last_run_timestamp_seconds     end of the newest run
//   varnel_connector_last_success_timestamp_seconds end of the newest record
//                                                   that delivered (a run or
//                                                   a delivering retry); 0: none
//   varnel_connector_last_run_success               1 when the newest run's
//                                                   batch was delivered (by
//                                                   the run or a later retry)
//   varnel_connector_last_run_duration_seconds
//   varnel_connector_items{kind="processed|skipped|zero"}  of the newest run
//   varnel_connector_batch_bytes                    of the newest run
//   varnel_connector_consecutive_failures           newest runs in a row whose
//                                                   batch was not delivered
//   varnel_connector_delivery_retry_pending         1 while a batch waits to be sent again
//   varnel_connector_next_run_timestamp_seconds     when the next run starts
//   varnel_connector_runs_total{result="delivered|not_delivered|failed"}
//                                                   runs recorded since the
//                                                   scheduled instance started
//   varnel_connector_info{version,merchant,transport} 1
//
// Runs come from the run history (TRunRecord::IsRun: a delivering retry and
// a Push Last are no runs); without a recorded run the run values are 0.
//
// The file is written as a temporary file in that folder (created new,
// never through a link) and renamed over the old one, so the exporter never
// reads half a file; the folder is opened once per write and every name is
// looked up in it, never beside it. Mode 0644, so the exporter's account
// may read it. Main thread of the service only.
#pragma once

#include "uVarnelRunHistory.h"

#include <string>
#include <vector>

inline constexpr const char *MetricsDirVariable = "VARNEL_METRICS_DIR";
inline constexpr const char *MetricsFileName = "varnel_connector.prom";

enum class TRunResult { rrDelivered, rrNotDelivered, rrFailed };

struct TRunCounts {
    long long Delivered = 0;
    long long NotDelivered = 0;
    long long Failed = 0;
};

struct TMetricsFacts {
    std::vector<TRunRecord> History; // oldest first
    // Written by the scheduled instance: runs_total and the next run are
    // part of the file.
    bool Scheduled = false;
    TRunCounts Runs;
    bool RetryPending = false;
    TDateTime NextRun = 0; // 0: not known
    std::string Version;
    std::string Merchant;
    std::string Transport;
};

// The whole file's text.
std::string ConnectorMetricsText(const TMetricsFacts &facts);

// A label value as the text format writes it: "\" -> "\\", '"' -> "\"",
// a line end -> "\n".
std::string EscapeLabelValue(const std::string &value);

// The result a run record counts as.
TRunResult RunResultOf(const TRunRecord &record);

// Counts one run that could not be recorded in the history.
void CountRun(TRunResult result);
// Counts the runs (TRunRecord::IsRun) of `history` recorded after the
// newest record seen by the call before. The first call only notes where
// the history stands: runs before the start are not counted. Returns
// whether the history holds records the call before had not seen.
bool CountRecordedRuns(const std::vector<TRunRecord> &history);

// What the writer adds to the history and the settings.
struct TMetricsState {
    bool Scheduled = false;
    bool RetryPending = false;
    TDateTime NextRun = 0;
};

// Writes the file from the run history, the counts, the settings and
// `state` when VARNEL_METRICS_DIR is set; otherwise does nothing. Counts
// the runs recorded since the last write first (CountRecordedRuns) when
// `state.Scheduled`. Never throws: a failure is logged as a WARNING (once
// until it changes).
void PublishConnectorMetrics(const TMetricsState &state);

// Replaces `name` in `dir` with `content` as described above. Throws
// std::runtime_error naming the folder and the reason.
void ReplaceFileInFolder(const std::string &dir, const std::string &name,
                         const std::string &content, unsigned mode);
