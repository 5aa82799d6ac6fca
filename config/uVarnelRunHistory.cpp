/*
 * Stores the run history as JSON lines and reads it back. RunRecordToJson and RunRecordFromJson
 * convert one record with Qt's JSON classes, and times go through RunTimeText and RunTimeFromText.
 * AppendRunRecord locks the history file, reads its tail, and then either appends the new line or
 * replaces the file with the newest lines that fit both bounds plus the new one. ReadRunHistory
 * reads only the tail and describes every line it skips. LastRunOf, LastPushLastOf,
 * ConsecutiveFailedRuns and IsSuddenDrop only inspect a history already read, oldest first; the
 * pointers they return point into that vector.
 */
#include "uVarnelRunHistory.h"

#include "uHVFileStore.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>

namespace {

// Area name given to LogMessage with the warning AppendRunRecord logs when a record cannot be
// written.
const char *const HistoryArea = "RunHistory";

// Positions of the starts of the non-empty lines of `text`.
std::vector<std::size_t> LineStarts(std::string_view text) {
    // Empty lines are skipped, and a last line without '\n' still counts: "a\n\nb" gives {0, 3}.
    std::vector<std::size_t> starts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > pos)
            starts.push_back(pos);
        pos = stop + 1;
    }
    return starts;
}

QString Q(const std::string &text) {
    return QString::fromStdString(text);
}

// A missing key or a JSON null reads as empty text and succeeds; only a value of another type,
// such as a number, fails.
bool GetString(const QJsonObject &object, const char *key, std::string &value) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        value.clear();
        return true;
    }
    if (!v.isString())
        return false;
    value = v.toString().toStdString();
    return true;
}

// A whole number within `lo`..`hi`; JSON numbers are doubles.
template <typename T> bool GetWhole(const QJsonValue &v, T &value, double lo, double hi) {
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The negated range test fails for any value outside lo..hi. floor(d) != d rejects fractions:
    // 2.5 fails, 3.0 gives 3.
    if (!(d >= lo && d <= hi) || std::floor(d) != d)
        return false;
    value = static_cast<T>(d);
    return true;
}

bool GetInt(const QJsonObject &object, const char *key, int &value) {
    // The limits of int written as doubles, so a value such as 3e9 fails instead of wrapping when
    // it is cast.
    return GetWhole(object.value(QLatin1String(key)), value, -2147483648.0, 2147483647.0);
}

} // namespace

int TRunRecord::Processed() const {
    // Summed in long long and clamped, so large counts cannot overflow int: two locations of 2e9
    // each give 2147483647.
    long long total = 0;
    for (const TRunLocationCounts &location : Locations)
        total += location.Processed;
    return static_cast<int>(std::min<long long>(total, 2147483647LL));
}

std::string RunHistoryPath() {
    return ExeDir() + RunHistoryFileName;
}

std::string RunTimeText(TDateTime value) {
    // The offset is the one in force at that moment (tm_gmtoff), so daylight saving time is taken
    // into account. When localtime_r fails, the text ends in "+00:00".
    const std::time_t unix = LocalDateTimeToUnix(value);
    tm local{};
    long offset = 0;
    if (localtime_r(&unix, &local))
        offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    const long minutes = std::labs(offset) / 60;
    char zone[48];
    // Example: an offset of -16200 seconds gives 270 minutes and "-04:30".
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    return FormatDateTime("yyyy-mm-dd'T'hh:nn:ss.zzz", value) + zone;
}

bool RunTimeFromText(std::string_view text, TDateTime &value) {
    // Qt::ISODateWithMs accepts the text with or without an offset, and with or without
    // milliseconds.
    const QDateTime parsed = QDateTime::fromString(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODateWithMs);
    if (!parsed.isValid())
        return false;
    const qint64 ms = parsed.toMSecsSinceEpoch();
    // Seconds are rounded toward minus infinity, so the millisecond part always stays within
    // 0..999: ms = -1500 gives seconds -2 and 500 ms.
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    value = UnixToLocalDateTime(static_cast<std::time_t>(seconds),
                                static_cast<int>(ms - seconds * 1000));
    return true;
}

std::string RunRecordToJson(const TRunRecord &record) {
    QJsonArray locations;
    for (const TRunLocationCounts &l : record.Locations)
        locations.append(QJsonObject{{"sbs", l.SbsNo},
                                     {"store", l.StoreNo},
                                     {"processed", l.Processed},
                                     {"skipped", l.Skipped},
                                     {"zero", l.Zero}});
    // batchBytes goes out as a double, because JSON numbers are doubles; reading bounds it at 2^53
    // for that reason.
    QJsonObject object{{"start", Q(RunTimeText(record.Start))},
                       {"end", Q(RunTimeText(record.End))},
                       {"locations", locations},
                       {"batchBytes", static_cast<double>(record.BatchBytes)},
                       {"delivered", record.Delivered},
                       {"reason", Q(record.Reason)},
                       {"remoteName", Q(record.RemoteName)},
                       {"transport", Q(record.Transport)}};
    // Optional fields are written only when they differ from their defaults. A reader takes an
    // absent field as the default, so a plain run line stays short.
    if (record.Retry != 0)
        object.insert("retry", record.Retry);
    if (record.Skipped)
        object.insert("skippedForLock", true);
    if (record.Failed)
        object.insert("failed", true);
    if (record.Kind == TRunKind::rkPushLast)
        object.insert("kind", QStringLiteral("pushLast"));
    if (!record.Archive.empty())
        object.insert("archive", Q(record.Archive));
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

bool RunRecordFromJson(std::string_view line, TRunRecord &record, std::string &error) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(line.data(), static_cast<qsizetype>(line.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = "not JSON (" + parseError.errorString().toStdString() + ")";
        return false;
    }
    if (!document.isObject()) {
        error = "not a JSON object";
        return false;
    }
    const QJsonObject object = document.object();
    // The record is built in a local and assigned only at the end, so a line that fails leaves the
    // caller's record untouched.
    TRunRecord result;
    // Both times are required; a missing time, a time that is not a string or one that does not
    // parse rejects the whole line.
    for (const auto &[key, target] : {std::pair{"start", &result.Start}, {"end", &result.End}}) {
        const QJsonValue v = object.value(QLatin1String(key));
        if (!v.isString() || !RunTimeFromText(v.toString().toStdString(), *target)) {
            error = std::string("no valid \"") + key + "\" time";
            return false;
        }
    }
    const QJsonValue delivered = object.value(QLatin1String("delivered"));
    if (!delivered.isBool()) {
        error = "no \"delivered\" flag";
        return false;
    }
    result.Delivered = delivered.toBool();
    const QJsonValue bytes = object.value(QLatin1String("batchBytes"));
    // batchBytes may be absent (0). When present, it must be a whole number from 0 to 2^53; every
    // whole double in that range is exact.
    if (!bytes.isUndefined() && !GetWhole(bytes, result.BatchBytes, 0.0, 9007199254740992.0)) {
        error = "\"batchBytes\" is not a byte count";
        return false;
    }
    if (!GetString(object, "reason", result.Reason) ||
        !GetString(object, "remoteName", result.RemoteName) ||
        !GetString(object, "transport", result.Transport) ||
        !GetString(object, "archive", result.Archive)) {
        error = "a text field holds something else";
        return false;
    }
    // retry is optional, but when present it must be a whole int of at least 0.
    if (object.contains(QLatin1String("retry")) &&
        (!GetInt(object, "retry", result.Retry) || result.Retry < 0)) {
        error = "\"retry\" is not a count";
        return false;
    }
    const QJsonValue skipped = object.value(QLatin1String("skippedForLock"));
    if (!skipped.isUndefined() && !skipped.isBool()) {
        error = "\"skippedForLock\" is not a flag";
        return false;
    }
    // toBool(false) gives false for an absent flag, which the type check above lets through.
    result.Skipped = skipped.toBool(false);
    const QJsonValue failed = object.value(QLatin1String("failed"));
    if (!failed.isUndefined() && !failed.isBool()) {
        error = "\"failed\" is not a flag";
        return false;
    }
    result.Failed = failed.toBool(false);
    // Older files have no kind: every line of theirs is a run.
    const QJsonValue kind = object.value(QLatin1String("kind"));
    // An explicit "run" is accepted as well as an absent kind; any other value rejects the line.
    if (kind.isUndefined() || kind == QJsonValue(QStringLiteral("run")))
        result.Kind = TRunKind::rkRun;
    else if (kind == QJsonValue(QStringLiteral("pushLast")))
        result.Kind = TRunKind::rkPushLast;
    else {
        error = "unknown \"kind\"";
        return false;
    }
    const QJsonValue locations = object.value(QLatin1String("locations"));
    if (!locations.isUndefined()) {
        if (!locations.isArray()) {
            error = "\"locations\" is not a list";
            return false;
        }
        for (const QJsonValue &entry : locations.toArray()) {
            // toObject gives an empty object for a non-object entry. Such an entry is rejected by
            // the isObject test, and so is an object missing any of the five counts.
            const QJsonObject l = entry.toObject();
            TRunLocationCounts counts;
            if (!entry.isObject() || !GetInt(l, "sbs", counts.SbsNo) ||
                !GetInt(l, "store", counts.StoreNo) || !GetInt(l, "processed", counts.Processed) ||
                !GetInt(l, "skipped", counts.Skipped) || !GetInt(l, "zero", counts.Zero)) {
                error = "a location's counts are incomplete";
                return false;
            }
            result.Locations.push_back(counts);
        }
    }
    record = std::move(result);
    return true;
}

namespace {

// The newest whole lines of `tail` (the end of the file); when `cut`, the
// first line may be the end of one that began before the part read, and
// is left out.
std::string_view WholeLinesOfTail(const std::string &tail, bool cut) {
    // Example: for a cut tail "d}\n{...}\n" the fragment "d}\n" is dropped. A cut tail with no
    // '\n' at all leaves nothing.
    std::string_view text(tail);
    if (cut) {
        const std::size_t first = text.find('\n');
        text.remove_prefix(first == std::string_view::npos ? text.size() : first + 1);
    }
    return text;
}

} // namespace

bool AppendRunRecord(const TRunRecord &record) {
    const std::string path = RunHistoryPath();
    try {
        // The lock is taken on the history file itself (created here when
        // missing): its folder may not be writable for a lock file. Every
        // account of the group may run the connector and record its run.
        TFileLock lock(path, 0660);
        // The exclusive flock is held from here through the read, the append or the replace, so
        // two appends cannot interleave.
        lock.Lock(TFileLock::Exclusive);
        TSafeFile file = TSafeFile::Open(path, O_RDWR | O_APPEND);
        // The size is taken before writing, so a failed write can truncate the file back to
        // exactly this length.
        const std::uint64_t size = file.Size();
        bool cut = false;
        // At most MaxRunHistoryBytes is read; cut is set when the file was larger, and then the
        // fast path below is never taken.
        const std::string tail = file.ReadTail(MaxRunHistoryBytes, &cut);
        const std::string line = RunRecordToJson(record) + "\n";
        const std::string_view whole = WholeLinesOfTail(tail, cut);
        const std::vector<std::size_t> starts = LineStarts(whole);
        // Plain append only when the whole file was read, it holds fewer than MaxRunHistoryRecords
        // lines, and the result still fits. The + 1 reserves the '\n' that may end a torn last
        // line.
        if (!cut && starts.size() < MaxRunHistoryRecords &&
            size + line.size() + 1 <= MaxRunHistoryBytes) {
            // A torn last line is ended, so that it stays the only bad line.
            const std::string text = (!tail.empty() && tail.back() != '\n' ? "\n" : "") + line;
            try {
                file.WriteAll(text);
            } catch (...) {
                // Written whole or not at all: a part that reached the file
                // (a full disk takes what fits) is cut off again.
                const int error = errno;
                // ftruncate is retried while a signal interrupts it. The write's errno is saved
                // and restored, so errno after the rethrow is the write's, not the truncate's.
                while (::ftruncate(file.Handle(), static_cast<off_t>(size)) != 0 &&
                       errno == EINTR) {
                }
                errno = error;
                throw;
            }
            return true;
        }
        // Keep the newest lines within both bounds; the new record makes
        // the last one.
        std::size_t keep = std::min(starts.size(), MaxRunHistoryRecords - 1);
        // One byte is counted for the '\n' that ends a last line lacking one, since it is added to
        // the kept text below.
        const std::size_t ending = !whole.empty() && whole.back() != '\n' ? 1 : 0;
        // The oldest lines are dropped one at a time until the kept bytes, that '\n' and the new
        // line fit MaxRunHistoryBytes. A new line that alone exceeds the bound leaves keep at 0.
        while (keep > 0 &&
               whole.size() - starts[starts.size() - keep] + ending + line.size() >
                   MaxRunHistoryBytes)
            --keep;
        std::string kept;
        if (keep > 0) {
            kept = std::string(whole.substr(starts[starts.size() - keep]));
            if (ending)
                kept += '\n';
        }
        // Replaced in the history's own folder (the package's link from the
        // program folder is followed, nothing else): a link planted there
        // was refused above, and no link's target is ever rewritten.
        ReplaceFileAtomically(path, kept + line, 0660);
        return true;
    } catch (const std::exception &e) {
        LogMessage(0, std::string("The run was not recorded in the run history: ") + e.what(),
                   LogTagWarning, HistoryArea);
    }
    return false;
}

std::vector<TRunRecord> ReadRunHistory(std::string *problems) {
    std::vector<TRunRecord> records;
    // Problems are collected only when the caller passed a string.
    const auto note = [problems](const std::string &text) {
        if (problems)
            *problems += text + "\n";
    };
    std::string tail;
    bool cut = false;
    try {
        // A missing file gives no records and no problem; a file that exists but cannot be opened
        // or read is noted.
        auto file = TSafeFile::OpenIfExists(RunHistoryPath(), O_RDONLY);
        if (!file)
            return records;
        tail = file->ReadTail(MaxRunHistoryBytes, &cut);
    } catch (const std::exception &e) {
        note(e.what());
        return records;
    }
    if (cut)
        note("the history is larger than " + std::to_string(MaxRunHistoryBytes) +
             " bytes: only its end is read (line numbers count from there)");
    const std::string_view text = WholeLinesOfTail(tail, cut);
    std::size_t pos = 0;
    int number = 0;
    // number counts every line of the text read, blank ones included, so the reported numbers
    // match the text from its start, or from the cut.
    while (pos < text.size()) {
        ++number;
        const std::size_t end = text.find('\n', pos);
        const bool torn = end == std::string_view::npos;
        const std::size_t stop = torn ? text.size() : end;
        std::string_view line = text.substr(pos, stop - pos);
        pos = stop + 1;
        // A trailing CR is removed, so lines ended by CR LF parse as well.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Lines of only spaces and tabs are skipped silently.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        TRunRecord record;
        std::string error;
        if (RunRecordFromJson(line, record, error))
            records.push_back(std::move(record));
        else if (torn)
            note("line " + std::to_string(number) + ": torn (the file ends inside it)");
        else
            note("line " + std::to_string(number) + ": " + error);
    }
    // Only the newest records count, however many lines the file holds.
    if (records.size() > MaxRunHistoryRecords)
        records.erase(records.begin(),
                      records.end() - static_cast<std::ptrdiff_t>(MaxRunHistoryRecords));
    return records;
}

bool IsSuddenDrop(const std::vector<TRunRecord> &history, int processed, double &median) {
    median = 0;
    std::vector<int> counts;
    // Walks from the newest record and collects up to 7 delivered rkRun records; retries count
    // because their kind is rkRun, and Push Last does not count.
    for (auto it = history.rbegin(); it != history.rend() && counts.size() < 7; ++it)
        if (it->Delivered && it->Kind == TRunKind::rkRun)
            counts.push_back(it->Processed());
    // Fewer than 3 such runs are too few to judge: the result is false and median stays 0.
    if (counts.size() < 3)
        return false;
    std::sort(counts.begin(), counts.end());
    const std::size_t mid = counts.size() / 2;
    // Example: counts 80, 90, 100, 120 give (90 + 100) / 2 = 95, so 47 processed is a drop (47 <
    // 47.5). Counts 80, 100, 120 give 100.
    median =
        counts.size() % 2 ? counts[mid] : (counts[mid - 1] + static_cast<double>(counts[mid])) / 2;
    // The comparison is strict: exactly half the median is not a drop.
    return processed < median / 2;
}

TLastRun LastRunOf(const std::vector<TRunRecord> &history) {
    TLastRun last;
    auto run = history.rbegin();
    // Retries, Push Last records and runs skipped for the lock are passed over to find the newest
    // real run.
    while (run != history.rend() && !run->IsRun())
        ++run;
    if (run == history.rend())
        return last;
    last.Run = &*run;
    if (run->Delivered) {
        last.DeliveredBy = last.Run;
        return last;
    }
    // A later retry that delivered the same batch file.
    for (auto later = run.base(); later != history.end(); ++later)
        if (later->Kind == TRunKind::rkRun && later->Retry > 0 && later->Delivered &&
            !run->Archive.empty() && later->Archive == run->Archive)
            last.DeliveredBy = &*later;
    return last;
}

const TRunRecord *LastPushLastOf(const std::vector<TRunRecord> &history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->Kind == TRunKind::rkPushLast)
            return &*it;
    return nullptr;
}

int ConsecutiveFailedRuns(const std::vector<TRunRecord> &history) {
    // Batches that a retry delivered later.
    std::vector<const std::string *> retried;
    // Archives of every delivering retry anywhere in the history; a failed run with one of these
    // archives counts as delivered.
    for (const TRunRecord &r : history)
        if (r.Kind == TRunKind::rkRun && r.Retry > 0 && r.Delivered && !r.Archive.empty())
            retried.push_back(&r.Archive);
    int failures = 0;
    // Counts back from the newest record and stops at the first delivered run. Records that are
    // not IsRun() are neither counted nor stop the count.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (!it->IsRun())
            continue;
        const bool delivered =
            it->Delivered || (!it->Archive.empty() &&
                              std::any_of(retried.begin(), retried.end(),
                                          [&](const std::string *a) { return *a == it->Archive; }));
        if (delivered)
            break;
        ++failures;
    }
    return failures;
}
