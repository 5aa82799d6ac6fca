/*
 * Turns the connector's run history and counters into a Prometheus text-format file and publishes
 * it by replacing that file atomically in the metrics folder. PublishConnectorMetrics gathers the
 * facts (history, run counts, settings, the caller's state), ConnectorMetricsText renders them,
 * and ReplaceFileInFolder writes the result. Run counts are process-wide state: CountRecordedRuns
 * remembers, in static locals, the newest history record it has seen, so each recorded run is
 * counted once across calls, while CountRun adds runs directly. GLastProblem holds the last
 * failure text, so a repeated failure is logged only once and the recovery is logged.
 */
#include "uVarnelMetrics.h"

#include "uHVSafeFile.h"

#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVVersion.h"
#include "uVarnelFTP.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const MetricsArea = "Connector.Metrics";

// Totals since the process started; they are only ever incremented, which keeps runs_total from
// going backwards.
TRunCounts GRuns;
// Empty while the last write succeeded; otherwise the text of its exception.
std::string GLastProblem;

// Whole numbers below 1e15 in magnitude print without decimals ("3", "1700000000"); any other
// value gets three decimals, so 0.25 becomes "0.250". The bound keeps the conversion to long long
// exact.
std::string Number(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// A TDateTime of 0 means "none" and gives 0. Whole seconds come from LocalDateTimeToUnix and
// milliseconds from the fraction of the day: half a day plus 1.5 s is 43201500 ms, fmod 1000 gives
// 500, so 0.5 is added.
double UnixSeconds(TDateTime value) {
    if (value == 0)
        return 0;
    const double ms = std::round((value - std::floor(value)) * MSecsPerDay);
    const double msOfSecond = std::fmod(ms, 1000.0);
    return static_cast<double>(LocalDateTimeToUnix(value)) + msOfSecond / 1000.0;
}

// Closes the descriptor when it goes out of scope; -1 means none is held.
struct TFileDescriptor {
    int Fd = -1;
    ~TFileDescriptor() {
        if (Fd >= 0)
            ::close(Fd);
    }
};

// Reads errno when it is called, so it must be built right after the call that failed.
std::runtime_error Failure(const std::string &dir, const std::string &what) {
    return std::runtime_error("metrics folder \"" + dir + "\": " + what + ": " +
                              std::strerror(errno));
}

} // namespace

std::string EscapeLabelValue(const std::string &value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string ConnectorMetricsText(const TMetricsFacts &facts) {
    const TLastRun last = LastRunOf(facts.History);
    const TRunRecord *run = last.Run;
    const TRunRecord *success = nullptr;
    // Walks from the newest record back and stops at the first delivered record of kind rkRun.
    for (auto it = facts.History.rbegin(); it != facts.History.rend() && !success; ++it)
        if (it->Delivered && it->Kind == TRunKind::rkRun)
            success = &*it;
    long long processed = 0, skipped = 0, zero = 0;
    // Item counts are summed over the newest run's locations; without a run, all three stay 0.
    if (run)
        for (const TRunLocationCounts &l : run->Locations) {
            processed += l.Processed;
            skipped += l.Skipped;
            zero += l.Zero;
        }
    std::string text;
    // Each metric gets its HELP and TYPE lines, then one line per sample. The label text is
    // appended as given ("" for none), for example varnel_connector_items{kind="zero"} 3.
    const auto metric = [&text](const char *name, const char *type, const char *help,
                                std::initializer_list<std::pair<std::string, double>> samples) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        for (const auto &[labels, value] : samples)
            text += std::string(name) + labels + " " + Number(value) + "\n";
    };
    metric("varnel_connector_last_run_timestamp_seconds", "gauge",
           "End of the last run of the connector, in seconds since the Unix epoch (0: none).",
           {{"", run ? UnixSeconds(run->End) : 0}});
    metric("varnel_connector_last_success_timestamp_seconds", "gauge",
           "When a run or a retry last delivered a batch, in seconds since the Unix epoch (0: "
           "never).",
           {{"", success ? UnixSeconds(success->End) : 0}});
    metric("varnel_connector_last_run_success", "gauge",
           "1 when the last run's batch was delivered (by the run or a later retry), else 0.",
           {{"", last.DeliveredBy ? 1 : 0}});
    metric("varnel_connector_last_run_duration_seconds", "gauge",
           "How long the last run took, in seconds.",
           {{"", run ? std::max(0.0, std::round((run->End - run->Start) * MSecsPerDay) / 1000.0)
                     : 0}});
    metric("varnel_connector_items", "gauge", "Items of the last run, by kind.",
           {{"{kind=\"processed\"}", static_cast<double>(processed)},
            {"{kind=\"skipped\"}", static_cast<double>(skipped)},
            {"{kind=\"zero\"}", static_cast<double>(zero)}});
    metric("varnel_connector_batch_bytes", "gauge", "Size of the last run's batch, in bytes.",
           {{"", run ? static_cast<double>(run->BatchBytes) : 0}});
    metric("varnel_connector_consecutive_failures", "gauge",
           "The newest runs in a row whose batch was not delivered (0: the last run's was).",
           {{"", static_cast<double>(ConsecutiveFailedRuns(facts.History))}});
    metric("varnel_connector_delivery_retry_pending", "gauge",
           "1 while an undelivered batch waits to be sent again, else 0.",
           {{"", facts.RetryPending ? 1 : 0}});
    // Only a scheduled instance writes the next run and runs_total, since only it keeps the
    // counters.
    if (facts.Scheduled) {
        metric("varnel_connector_next_run_timestamp_seconds", "gauge",
               "When the next run starts, in seconds since the Unix epoch (0: not known).",
               {{"", UnixSeconds(facts.NextRun)}});
        metric("varnel_connector_runs_total", "counter",
               "Runs recorded since the service started, by result.",
               {{"{result=\"delivered\"}", static_cast<double>(facts.Runs.Delivered)},
                {"{result=\"not_delivered\"}", static_cast<double>(facts.Runs.NotDelivered)},
                {"{result=\"failed\"}", static_cast<double>(facts.Runs.Failed)}});
    }
    // A constant 1 whose labels carry the escaped version, merchant and transport.
    metric("varnel_connector_info", "gauge",
           "The connector's version, merchant ID and transport.",
           {{"{version=\"" + EscapeLabelValue(facts.Version) + "\",merchant=\"" +
                 EscapeLabelValue(facts.Merchant) + "\",transport=\"" +
                 EscapeLabelValue(facts.Transport) + "\"}",
             1}});
    return text;
}

// Delivered takes precedence over Failed, and Failed over not delivered.
TRunResult RunResultOf(const TRunRecord &record) {
    return record.Delivered ? TRunResult::rrDelivered
           : record.Failed  ? TRunResult::rrFailed
                            : TRunResult::rrNotDelivered;
}

bool CountRecordedRuns(const std::vector<TRunRecord> &history) {
    // The newest record seen, as its line: records after its last
    // occurrence are new. When it is gone (the history was replaced), the
    // records that ended after it are.
    static std::optional<std::string> seenLine;
    static TDateTime seenEnd = 0;
    const bool first = !seenLine;
    std::size_t from = 0;
    // With an empty seenLine, `from` stays 0 and every record counts as new.
    if (!first && !seenLine->empty()) {
        std::size_t found = history.size();
        // The search runs from the newest record back, so the last of several identical lines is
        // the one matched.
        for (std::size_t i = history.size(); i-- > 0;)
            if (RunRecordToJson(history[i]) == *seenLine) {
                found = i;
                break;
            }
        // When the seen line is found, counting resumes right after it. Otherwise the records
        // whose End is not later than the one remembered are skipped: with seenEnd 10 and ends 8,
        // 10, 12, from becomes 2 and only the run ending at 12 is counted.
        if (found < history.size())
            from = found + 1;
        else
            while (from < history.size() && history[from].End <= seenEnd)
                ++from;
    }
    // The first call counts nothing, so runs from before the start are left out.
    if (!first)
        for (std::size_t i = from; i < history.size(); ++i)
            if (history[i].IsRun())
                CountRun(RunResultOf(history[i]));
    const bool changed = first || from < history.size();
    if (!history.empty()) {
        seenLine = RunRecordToJson(history.back());
        seenEnd = history.back().End;
    } else if (first) {
        seenLine = std::string();
    }
    return changed;
}

void CountRun(TRunResult result) {
    switch (result) {
    case TRunResult::rrDelivered:
        ++GRuns.Delivered;
        break;
    case TRunResult::rrNotDelivered:
        ++GRuns.NotDelivered;
        break;
    case TRunResult::rrFailed:
        ++GRuns.Failed;
        break;
    }
}


void ReplaceFileInFolder(const std::string &dir, const std::string &name,
                         const std::string &content, unsigned mode) {
    // Reached without following a link others could have planted on its
    // path (the metrics folder is the group's).
    TFileDescriptor folder;
    try {
        const TSafeFolder walked = OpenFolderSafely(dir);
        // "." is reopened through the walked handle, so the descriptor outlives `walked`, which is
        // scoped to the try block.
        folder.Fd = ::openat(walked.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (const EFileStoreError &e) {
        throw std::runtime_error("metrics folder \"" + dir + "\": " + e.Reason());
    }
    if (folder.Fd < 0)
        throw Failure(dir, "cannot open the folder");
    std::random_device random;
    std::string temp;
    TFileDescriptor file;
    // Up to 100 random names are tried; EEXIST moves on to the next name, and any other error
    // throws at once.
    for (int attempt = 0; attempt < 100 && file.Fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        // A name the exporter passes over (it reads only "*.prom").
        temp = "." + name + "." + suffix + ".tmp";
        // O_EXCL: a new file only, never an existing name, link or device.
        file.Fd = ::openat(folder.Fd, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.Fd < 0 && errno != EEXIST)
            throw Failure(dir, "cannot create " + temp);
    }
    if (file.Fd < 0)
        throw Failure(dir, "cannot create a temporary file");
    // The create mode 0600 is reduced by the umask; fchmod on the descriptor sets the exact `mode`
    // whatever the umask is.
    bool written = ::fchmod(file.Fd, mode) == 0;
    // Loops over partial writes and retries on EINTR; a write of 0 bytes or an error ends the loop
    // as a failure.
    for (std::size_t done = 0; written && done < content.size();) {
        const ssize_t n = ::write(file.Fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    // fsync runs before the rename, so the name never points at content that is not yet on disk.
    written = written && ::fsync(file.Fd) == 0;
    const int closed = ::close(file.Fd);
    file.Fd = -1;
    // rename replaces whatever entry holds the name, a link included,
    // without following it.
    if (!written || closed != 0 || ::renameat(folder.Fd, temp.c_str(), folder.Fd, name.c_str()) != 0) {
        // errno is saved because unlinkat may change it, then restored so Failure reports the
        // original error.
        const int error = errno;
        ::unlinkat(folder.Fd, temp.c_str(), 0);
        errno = error;
        throw Failure(dir, "cannot write " + name);
    }
}

void PublishConnectorMetrics(const TMetricsState &state) {
    const char *dir = std::getenv(MetricsDirVariable);
    // An unset or empty variable turns publishing off.
    if (!dir || !*dir)
        return;
    try {
        // The version text is read once per process.
        static const std::string version = FileVersionText(ProgramFilePath());
        TMetricsFacts facts;
        facts.History = ReadRunHistory();
        // Only a scheduled instance advances the counters, so another instance leaves runs_total
        // alone.
        if (state.Scheduled)
            CountRecordedRuns(facts.History);
        facts.Scheduled = state.Scheduled;
        facts.Runs = GRuns;
        facts.RetryPending = state.RetryPending;
        facts.NextRun = state.NextRun;
        facts.Version = version;
        facts.Merchant = ConnectorSettings.MerchantID;
        facts.Transport = FTPTransportName(ConnectorSettings.FTPHost);
        ReplaceFileInFolder(dir, MetricsFileName, ConnectorMetricsText(facts), 0644);
        // A success after a logged problem is reported once.
        if (!GLastProblem.empty())
            LogMessage(1, "Metrics are written again to " + std::string(dir), LogTagInfo,
                       MetricsArea);
        GLastProblem.clear();
    } catch (const std::exception &e) {
        // A failure is logged only when its text differs from the previous one, so an identical
        // failure repeated at each write stays silent.
        if (GLastProblem != e.what())
            LogMessage(0, std::string("The metrics were not written: ") + e.what(), LogTagWarning,
                       MetricsArea);
        GLastProblem = e.what();
    }
}
