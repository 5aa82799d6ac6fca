#include "uVarnelStatus.h"

#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVGeneral.h"
#include "uHVRegistry.h"
#include "uHVServiceHost.h"
#include "uHVServiceStatus.h"
#include "uHVVisibleText.h"
#include "uHVWinServicesUtils.h"
#include "uVarnelSettingsCommand.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <unistd.h>

namespace {

// A time of day in whole seconds, taken to the millisecond first, as the
// schedule compares them.
std::int64_t WholeSeconds(double timeOfDay) {
    return std::llround(timeOfDay * MSecsPerDay) / 1000;
}

// The first time of weekday `day` (1 = Sunday) in the order of the
// settings that is later than `threshold`, as the schedule picks it.
std::optional<TDateTime> SlotOnDay(const TConnectorSettings &s, int day, double threshold) {
    for (const TDateTime slot : s.ScheduleTimes[day - 1])
        if (slot > -0.5 && WholeSeconds(slot) > WholeSeconds(threshold))
            return slot;
    return std::nullopt;
}

std::string TimeText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

std::string MinutesText(int milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", milliseconds / 60000.0);
    return text;
}

// The schedule's next run before the sleep window is considered.
TNextRun ScheduledTime(const TConnectorSettings &s, TDateTime now,
                       const std::vector<TRunRecord> &history) {
    if (s.ScanScheduling == ScanSchedulingTimes) {
        // Today after now, the rest of the week, then next week from Sunday
        // up to today: the order in which the schedule searches.
        const int today = DayOfWeek(now);
        if (const auto slot = SlotOnDay(s, today, TimeOfDay(now)))
            return {std::floor(now) + *slot, "the next time of the weekly schedule"};
        for (int ahead = 1; ahead <= 7; ++ahead) {
            const int day = (today - 1 + ahead) % 7 + 1;
            if (const auto slot = SlotOnDay(s, day, 0))
                return {std::floor(now) + ahead + *slot, "the next time of the weekly schedule"};
        }
        return {now + 1, "no times of day are set: the service waits 24 hours at a time"};
    }
    const std::string every = "every " + MinutesText(s.ScanInterval) + " minutes";
    // A Push Last, a retry and a skipped run are no runs: the service
    // counts from its own runs only.
    const TRunRecord *last = LastRunOf(history).Run;
    if (!last)
        return {std::nullopt, every + ", counted from the service's start (no run recorded yet)"};
    TDateTime next = last->End + s.ScanInterval / MSecsPerDay;
    const double time = TimeOfDay(next);
    if (s.SleepBegin < time && time < s.SleepEnd)
        next = std::floor(next) + s.SleepEnd;
    return {next, every + " after the end of the last run"};
}

QJsonObject RecordJson(const TRunRecord &record) {
    QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(RunRecordToJson(record))).object();
    object.insert("processed", record.Processed());
    return object;
}

// "yes", "yes (retry 2)", "no: <reason>" or, for a run that did not run,
// "skipped: <reason>"; a Push Last's is marked as one.
std::string Outcome(const TRunRecord &r) {
    const std::string kind = r.Kind == TRunKind::rkPushLast ? "Push Last: " : "";
    if (r.Skipped)
        return r.Reason;
    if (!r.Delivered)
        return kind + "no: " + r.Reason;
    return kind + (r.Retry > 0 ? "yes (retry " + std::to_string(r.Retry) + ")" : "yes");
}

// The last run's outcome: its own, or the retry's that delivered its batch
// later.
std::string Outcome(const TLastRun &last) {
    if (last.DeliveredBy && last.DeliveredBy != last.Run)
        return Outcome(*last.DeliveredBy);
    return Outcome(*last.Run);
}

// "12 s", "3 min 5 s", "2 h 1 min".
std::string DurationText(TDateTime from, TDateTime to) {
    const long long seconds = std::max(0LL, std::llround((to - from) * 86400.0));
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

// A run under way, as its process reports it, with its times read.
struct TRunUnderWay {
    TServiceActivity Activity;
    std::optional<TDateTime> Started, StepStarted;
};

std::optional<TRunUnderWay> RunUnderWay() {
    const std::optional<TServiceActivity> activity =
        ReadServiceActivity(VarnelServiceName, ServiceRunExtension);
    if (!activity)
        return std::nullopt;
    TRunUnderWay run{*activity, std::nullopt, std::nullopt};
    TDateTime time = 0;
    if (RunTimeFromText(activity->Started, time))
        run.Started = time;
    if (RunTimeFromText(activity->StepStarted, time))
        run.StepStarted = time;
    return run;
}

std::string WhoText(const TServiceActivity &a) {
    const std::string who = a.Who == "console" ? "a -console instance"
                            : a.Who == "once"  ? "-once"
                                               : "the service";
    return who + ", pid " + std::to_string(a.Pid);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > pos)
            lines.push_back(text.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return lines;
}

} // namespace

TNextRun NextScheduledRun(const TConnectorSettings &settings, TDateTime now,
                          const std::vector<TRunRecord> &history) {
    if (settings.RunImmediate)
        return {now, "a run-immediately request is waiting"};
    TNextRun next = ScheduledTime(settings, now, history);
    if (!next.Time)
        return next;
    // A run that falls due inside the sleep window starts when it ends.
    const TDateTime held = HeldBySleepWindow(*next.Time, settings.SleepBegin, settings.SleepEnd);
    if (held != *next.Time) {
        next.Time = held;
        next.Note += "; held by the sleep window until it ends";
    }
    return next;
}

std::optional<std::string> StatusAccessProblem() {
    return ServiceAccessProblem();
}

std::string ServiceStateText(int state) {
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "starting";
    case SERVICE_STOP_PENDING:
        return "stopping";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_CONTINUE_PENDING:
        return "continuing";
    case SERVICE_PAUSE_PENDING:
        return "pausing";
    case SERVICE_PAUSED:
        return "paused";
    default:
        return "not installed";
    }
}

namespace {

// DEL and the C1 control characters, which JSON lets stand raw in a string,
// as \u escapes: the same document, safe on a terminal.
std::string JsonWithVisibleControls(const std::string &json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        char escape[8];
        if (b == 0x7F) {
            out += "\\u007f";
        } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", next);
            out += escape;
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

int FormatStatusReport(std::ostream &out, bool json) {
    const int state = QueryWinServiceState("", VarnelServiceName);
    // A "-console" instance runs the schedule without the service host.
    const std::optional<TServiceActivity> console =
        state == SERVICE_RUNNING || state == SERVICE_START_PENDING
            ? std::nullopt
            : ReadServiceActivity(VarnelServiceName, ServiceConsoleExtension);
    const bool running = state == SERVICE_RUNNING || state == SERVICE_START_PENDING || console;
    const std::optional<TRunUnderWay> underWay = RunUnderWay();
    const TDateTime reportTime = Now();
    bool changed = false;
    const bool loaded = LoadConfig(changed);
    std::string problemText;
    const std::vector<TRunRecord> history = ReadRunHistory(&problemText);
    const std::vector<std::string> problems = Lines(problemText);
    // The running service says when it runs next; only a run-immediately
    // request it has not seen yet comes sooner. Without it the schedule is
    // worked out here from the settings and the history.
    std::optional<TDateTime> reported;
    if (running) {
        const std::optional<TServiceStatus> status = ReadServiceStatus(VarnelServiceName);
        const std::string nextRun = console ? console->NextRun : status ? status->NextRun : "";
        TDateTime time = 0;
        if (RunTimeFromText(nextRun, time))
            reported = time;
    }
    const TDateTime now = reportTime;
    TNextRun next;
    if (loaded && reported && !ConnectorSettings.RunImmediate)
        next = {reported, *reported > now ? "as the service scheduled it"
                          : underWay      ? "as the service scheduled it: the run is under way"
                                          : "as the service scheduled it: due"};
    else if (loaded)
        next = NextScheduledRun(ConnectorSettings, now, history);
    else
        next = {std::nullopt, "the settings could not be read from " + ConfigFilePath()};
    if (!running)
        next.Note += "; the service is not running";
    else if (loaded && !reported && !ConnectorSettings.RunImmediate)
        next.Note += "; worked out here: the service has not reported its next run";
    // The last run that ran: a run skipped because another held the run
    // lock says nothing about delivery, nor does a Push Last; a retry that
    // delivered its batch later does.
    const TLastRun last = LastRunOf(history);
    const TRunRecord *lastRun = last.Run;
    const TRunRecord *pushLast = LastPushLastOf(history);
    const int code = !lastRun          ? StatusNoHistory
                     : last.DeliveredBy ? StatusLastRunDelivered
                                        : StatusLastRunNotDelivered;
    const std::string stateText =
        console ? "running (" + WhoText(*console) + ", no service)" : ServiceStateText(state);
    const std::size_t shown = std::min(history.size(), StatusRunCount);

    if (json) {
        QJsonArray runs;
        for (std::size_t i = 0; i < shown; ++i)
            runs.append(RecordJson(history[history.size() - 1 - i]));
        QJsonArray problemList;
        for (const std::string &problem : problems)
            problemList.append(QString::fromStdString(problem));
        QJsonObject lastRunJson;
        if (lastRun) {
            lastRunJson = RecordJson(*lastRun);
            lastRunJson.insert("batchDelivered", last.DeliveredBy != nullptr);
            if (last.DeliveredBy && last.DeliveredBy != lastRun)
                lastRunJson.insert("deliveredByRetry", last.DeliveredBy->Retry);
        }
        QJsonValue underWayJson;
        if (underWay) {
            const TServiceActivity &a = underWay->Activity;
            QJsonObject object{{"by", QString::fromStdString(a.Who)},
                               {"pid", static_cast<double>(a.Pid)},
                               {"started", QString::fromStdString(a.Started)},
                               {"step", QString::fromStdString(a.Step)},
                               {"stepStarted", QString::fromStdString(a.StepStarted)}};
            if (underWay->Started)
                object.insert("seconds", std::llround((now - *underWay->Started) * 86400.0));
            if (underWay->StepStarted)
                object.insert("stepSeconds",
                              std::llround((now - *underWay->StepStarted) * 86400.0));
            underWayJson = object;
        }
        QJsonObject service{{"name", VarnelServiceName},
                            {"state", QString::fromStdString(
                                          console ? "running" : ServiceStateText(state))},
                            {"stateCode", console ? SERVICE_RUNNING : state}};
        if (console)
            service.insert("instance", QJsonObject{{"kind", "console"},
                                                   {"pid", static_cast<double>(console->Pid)}});
        const QJsonObject document{
            {"service", service},
            {"runUnderWay", underWayJson},
            {"lastPushLast", !pushLast ? QJsonValue() : QJsonValue(RecordJson(*pushLast))},
            {"nextRun", QJsonObject{{"time", next.Time ? QJsonValue(QString::fromStdString(
                                                             RunTimeText(*next.Time)))
                                                       : QJsonValue()},
                                    {"note", QString::fromStdString(next.Note)}}},
            {"history", QJsonObject{{"path", QString::fromStdString(RunHistoryPath())},
                                    {"runs", static_cast<int>(history.size())},
                                    {"problems", problemList}}},
            {"lastRun", !lastRun ? QJsonValue() : QJsonValue(lastRunJson)},
            {"runs", runs},
            {"exitCode", code}};
        out << QJsonDocument(document).toJson(QJsonDocument::Indented).toStdString();
        return code;
    }

    out << "Service:      " << stateText << "\n";
    if (underWay) {
        const TServiceActivity &a = underWay->Activity;
        out << "Run under way: "
            << (underWay->Started ? "started " + TimeText(*underWay->Started) + " (" +
                                        DurationText(*underWay->Started, now) + " ago)"
                                  : std::string("started at an unknown time"))
            << " by " << WhoText(a) << "\n";
        out << "              step: " << (a.Step.empty() ? std::string("unknown") : a.Step);
        if (underWay->StepStarted)
            out << ", for " << DurationText(*underWay->StepStarted, now);
        out << "\n";
    }
    out << "Next run:     "
        << (next.Time ? TimeText(*next.Time) + " (" + next.Note + ")"
                      : "unknown (" + next.Note + ")")
        << "\n";
    out << "Run history:  " << RunHistoryPath() << ": " << history.size() << " readable runs";
    if (!problems.empty())
        out << ", " << problems.size() << (problems.size() == 1 ? " problem" : " problems");
    out << "\n";
    for (const std::string &problem : problems)
        out << "              " << problem << "\n";
    out << "Last run:     "
        << (!lastRun ? std::string("none recorded")
                     : TimeText(lastRun->Start) + ", delivered: " + Outcome(last))
        << "\n";
    if (pushLast)
        out << "Last Push Last: " << TimeText(pushLast->Start)
            << ", delivered: " << (pushLast->Delivered ? "yes" : "no: " + pushLast->Reason)
            << "\n";
    if (shown == 0)
        return code;
    out << "\nLast " << shown << " runs, newest first:\n";
    char line[512];
    std::snprintf(line, sizeof line, "%-19s  %-19s  %9s  %7s  %7s  %12s  %-9s  %-20s  %s", "Start",
                  "End", "Processed", "Skipped", "Zero", "Bytes", "Transport", "Remote name",
                  "Delivered");
    out << line << "\n";
    for (std::size_t i = 0; i < shown; ++i) {
        const TRunRecord &r = history[history.size() - 1 - i];
        long long skipped = 0, zero = 0;
        for (const TRunLocationCounts &l : r.Locations) {
            skipped += l.Skipped;
            zero += l.Zero;
        }
        std::snprintf(line, sizeof line, "%-19s  %-19s  %9d  %7lld  %7lld  %12lld  %-9s  %-20s  ",
                      TimeText(r.Start).c_str(), TimeText(r.End).c_str(), r.Processed(), skipped,
                      zero, r.BatchBytes, r.Transport.c_str(), r.RemoteName.c_str());
        out << line << Outcome(r) << "\n";
    }
    return code;
}

} // namespace

int WriteStatusReport(std::ostream &out, bool json) {
    // The report holds outside text (server replies, file names): shown
    // with its control characters escaped.
    std::ostringstream text;
    const int code = FormatStatusReport(text, json);
    out << (json ? JsonWithVisibleControls(text.str()) : VisibleLines(text.str()));
    return code;
}

int RunStatusCommand(bool json) {
    if (const std::optional<std::string> problem = StatusAccessProblem()) {
        if (json)
            std::cout << QJsonDocument(QJsonObject{{"error", QString::fromStdString(*problem)},
                                                   {"exitCode", StatusNoAccess}})
                             .toJson(QJsonDocument::Indented)
                             .toStdString();
        std::cerr << "VarnelRPro9Service: " << *problem << "\n";
        return StatusNoAccess;
    }
    UseInstalledServiceFolder();
    return WriteStatusReport(std::cout, json);
}
