// The connector's metrics for central monitoring: when the environment
// variable VARNEL_METRICS_DIR names a folder (the node exporter's textfile
// folder), the service and -once write "varnel_connector.prom" there at
// start and after every run, in the Prometheus text format (HELP and TYPE
// lines, no timestamps):
//
//   varnel_connector_last_run_timestamp_seconds     end of the newest run
//   varnel_connector_last_success_timestamp_seconds end of the newest record
//                                                   that delivered (a run or
//                                                   a delivering retry); 0: none
//   varnel_connector_last_run_success               1 when the newest run delivered
//   varnel_connector_last_run_duration_seconds
//   varnel_connector_items{kind="processed|skipped|zero"}  of the newest run
//   varnel_connector_batch_bytes                    of the newest run
//   varnel_connector_delivery_retry_pending         1 while a batch waits to be sent again
//   varnel_connector_runs_total{result="delivered|not_delivered|failed"}
//                                                   runs of this process
//   varnel_connector_info{version,merchant,transport} 1
//
// Runs come from the run history (a delivering retry is no run of its own);
// without a recorded run the run values are 0.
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
    TRunCounts Runs;
    bool RetryPending = false;
    std::string Version;
    std::string Merchant;
    std::string Transport;
};

// The whole file's text.
std::string ConnectorMetricsText(const TMetricsFacts &facts);

// A label value as the text format writes it: "\" -> "\\", '"' -> "\"",
// a line end -> "\n".
std::string EscapeLabelValue(const std::string &value);

// Counts one run of this process.
void CountRun(TRunResult result);

// Writes the file from the run history, the counts, the settings and
// `retryPending` when VARNEL_METRICS_DIR is set; otherwise does nothing.
// Never throws: a failure is logged as a WARNING (once until it changes).
void PublishConnectorMetrics(bool retryPending);

// Replaces `name` in `dir` with `content` as described above. Throws
// std::runtime_error naming the folder and the reason.
void ReplaceFileInFolder(const std::string &dir, const std::string &name,
                         const std::string &content, unsigned mode);
