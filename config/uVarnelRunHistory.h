// The run history: one record per service run in ExeDir() +
// "runhistory.jsonl", one JSON object per line, oldest first, at most the
// newest MaxRunHistoryRecords kept. The service appends after every run;
// `-status` and the configurator read it.
//
// A line looks like
//   {"start":"2026-12-12T06:00:00.000+01:00","end":"...","locations":
//    [{"sbs":1,"store":1,"processed":120,"skipped":2,"zero":7}],
//    "batchBytes":4711,"delivered":false,"reason":"...",
//    "remoteName":"M1001.csv","transport":"ftp"}
// and a delivering retry adds "retry":<n>; a run that failed before its
// batch was written whole (an error, not a refused upload) adds
// "failed":true; a record that is no run adds its "kind" ("pushLast": the
// configurator's Push Last sent the batch in the batch folder again; a line
// without "kind" is a run, as in every older file); a run that found another run
// holding the run lock and did not run is recorded with "skippedForLock":
// true; "archive" names the batch file that was (or was to be) sent, so
// that a later retry can send it (a run of the service, "-once" or Push
// Last).
// Times are ISO 8601 local times with their offset from UTC.
//
// The file may be the package's symlink from the program folder into a
// writable data folder while the program folder is not writable: it is
// opened as util/uHVSafeFile says (that one link followed, no link found in
// the data folder, a regular file only), appended to, and only replaced
// (through the platform's atomic replace, in the data folder) when it must be
// cut to the newest records. Reads take only the end of the file (at most
// MaxRunHistoryBytes), so memory stays bounded whatever the file's size; a
// file over either bound is cut at the next append.
//
// A record is written whole or not at all: when the append fails part-way
// (a full disk), the file is cut back to its size before it, so no torn line
// is left behind.
//
// Nothing here throws: a history that cannot be read or written must never
// stop a run. Any thread may call these functions; the service is the only
// writer (a writer takes an flock on the file for the time of one append).
#pragma once

#include "uHVDateTime.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *RunHistoryFileName = "runhistory.jsonl";
inline constexpr std::size_t MaxRunHistoryRecords = 1000;
// The most of the file that is read or kept: 1000 records of a few dozen
// locations each.
inline constexpr std::size_t MaxRunHistoryBytes = 4u << 20;

// What one included location gave in a run.
struct TRunLocationCounts {
    int SbsNo = 0;
    int StoreNo = 0;
    int Processed = 0;
    int Skipped = 0;
    int Zero = 0;
};

// What a record describes.
enum class TRunKind {
    rkRun,      // a run: of the service, "-once" or the console (retries included)
    rkPushLast, // the configurator's Push Last: the batch folder's batch sent again
};

struct TRunRecord {
    TRunKind Kind = TRunKind::rkRun;
    TDateTime Start = 0;
    TDateTime End = 0;
    std::vector<TRunLocationCounts> Locations;
    long long BatchBytes = 0;
    bool Delivered = false;
    // Why the batch was not delivered; empty when it was.
    std::string Reason;
    // The name the batch has (or would have had) on the partner's server.
    std::string RemoteName;
    // "ftp", "ftpes", "ftps" or "sftp".
    std::string Transport;
    // 0 for a run; n for the n-th retry that delivered a run's batch later
    // (a retry is recorded only when it delivers).
    int Retry = 0;
    // The run did not run: another run held the run lock. Never delivered.
    bool Skipped = false;
    // The run failed (an error before its batch was sent, or a stop); not
    // delivered.
    bool Failed = false;
    // The batch file sent (for a run, the archived batch); empty when the
    // run wrote none.
    std::string Archive;

    // Records processed over all locations.
    int Processed() const;
    // A run that ran: no Push Last, no delivering retry, not skipped.
    bool IsRun() const { return Kind == TRunKind::rkRun && Retry == 0 && !Skipped; }
};

// The newest run of a history and what became of its batch.
struct TLastRun {
    // The newest record that IsRun(); nullptr when there is none.
    const TRunRecord *Run = nullptr;
    // The record that delivered Run's batch: Run itself, or a later
    // delivering retry of the same batch; nullptr when it was not delivered.
    const TRunRecord *DeliveredBy = nullptr;
};
// For `history` (oldest first); the pointers point into it.
TLastRun LastRunOf(const std::vector<TRunRecord> &history);
// The newest Push Last of `history`, or nullptr.
const TRunRecord *LastPushLastOf(const std::vector<TRunRecord> &history);
// The newest runs in a row whose batch was not delivered (neither by the
// run nor by a retry); 0 when the newest run delivered or there is none.
int ConsecutiveFailedRuns(const std::vector<TRunRecord> &history);

// ExeDir() + "runhistory.jsonl".
std::string RunHistoryPath();

// Appends `record` to the history, cutting it to the newest
// MaxRunHistoryRecords. A torn last line left by an interrupted write (of an
// older release, a crash) is ended first, so the new record stays readable.
// Failures are logged as a WARNING and otherwise ignored; the result says
// whether the record was written.
bool AppendRunRecord(const TRunRecord &record);

// The readable records among the newest MaxRunHistoryBytes of the file, at
// most the newest MaxRunHistoryRecords, oldest first. A missing file gives
// none and no problem. Lines that are torn, not JSON or lack a field are skipped; each
// is described ("line 7: ...") in *problems, one per line, as is a file
// that cannot be read.
std::vector<TRunRecord> ReadRunHistory(std::string *problems = nullptr);

// The record as one line of JSON (without the line end), and back. Parsing
// returns false (and says why in `error`) for anything but a whole record.
std::string RunRecordToJson(const TRunRecord &record);
bool RunRecordFromJson(std::string_view line, TRunRecord &record, std::string &error);

// ISO 8601 text of a local time with its offset from UTC
// ("2026-12-12T06:00:00.000+01:00"), and back (any ISO 8601 date and time,
// with or without offset; without, it is taken as local). False when the
// text is not one.
std::string RunTimeText(TDateTime value);
bool RunTimeFromText(std::string_view text, TDateTime &value);

// Whether a run that processed `processed` records is a sudden drop: below
// half of the median processed count of the last 7 delivered runs (runs and
// their delivering retries; Push Last carries no counts and is left out) in
// `history` (oldest first), when at least 3 such runs exist. `median` gets
// that median (the mean of the middle two for an even count), or 0 when
// there are too few runs to judge.
bool IsSuddenDrop(const std::vector<TRunRecord> &history, int processed, double &median);
