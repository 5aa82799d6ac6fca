#include "ServiceTestSupport.h"

namespace {

double At(int hour, int minute, int second = 0) {
    return (hour * 3600 + minute * 60 + second) / 86400.0;
}

using Schedule = ServiceFixture;

struct WeekCase {
    const char *Name;
    TDateTime Now;
    std::vector<std::tuple<int, int, double>> Slots; // weekday 1..7, slot 1..6, time
    int IntervalSeconds;
    const char *NextRun;
};

TEST_F(Schedule, WeekdayTimes) {
    const TDateTime wed10 = EncodeDateTime(2026, 12, 16, 10, 0, 0);
    const TDateTime wed15 = EncodeDateTime(2026, 12, 16, 15, 0, 0);
    const WeekCase cases[] = {
        {"later slot today", wed10, {{4, 1, At(9, 0)}, {4, 2, At(14, 0)}}, 14400,
         "12/16/2026 14:00:00"},
        {"second pass reaches today next week", wed15, {{4, 1, At(9, 0)}, {4, 2, At(14, 0)}},
         6 * 86400 + 18 * 3600, "12/23/2026 09:00:00"},
        {"first pass finds a later day", wed15, {{6, 3, At(8, 30)}}, 2 * 86400 - 6 * 3600 - 1800,
         "12/18/2026 08:30:00"},
        {"Sunday in the second pass", wed15, {{1, 6, At(23, 0)}}, 4 * 86400 + 8 * 3600,
         "12/20/2026 23:00:00"},
        {"first qualifying slot wins, not the earliest",
         EncodeDateTime(2026, 12, 14, 8, 0, 0), // Monday
         {{2, 1, At(18, 0)}, {2, 2, At(9, 0)}}, 10 * 3600, "12/14/2026 18:00:00"},
        {"slot equal to now is not today", wed10, {{4, 1, At(10, 0)}}, 7 * 86400,
         "12/23/2026 10:00:00"},
        {"slot one second later is", wed10, {{4, 1, At(10, 0, 1)}}, 1, "12/16/2026 10:00:01"},
        {"midnight never qualifies", wed10, {{5, 1, At(0, 0)}}, 86400, "12/17/2026 10:00:00"},
        {"no slots", EncodeDateTime(2026, 12, 19, 13, 0, 0), {}, 86400, "12/20/2026 13:00:00"},
    };
    CreateLogic();
    for (const WeekCase &c : cases) {
        SCOPED_TRACE(c.Name);
        SetNowForTesting(c.Now);
        ConnectorSettings.ScanScheduling = ScanSchedulingTimes;
        ConnectorSettings.ScheduleTimes = TConnectorSettings::AllNoTime();
        for (const auto &[day, slot, time] : c.Slots)
            ConnectorSettings.ScheduleTimes[day - 1][slot - 1] = time;
        Logic->SetTimerInterval();
        EXPECT_EQ(Logic->FIntervalSeconds, c.IntervalSeconds);
        EXPECT_EQ(Logic->FRemainingSeconds, c.IntervalSeconds);
        EXPECT_EQ(FormatDateTime("mm/dd/yyyy hh:nn:ss", Logic->FNextRun), c.NextRun);
        EXPECT_EQ(Logic->FTitle, std::string("Idle.  Next run will start at ") + c.NextRun +
                                     ", timer set to " + std::to_string(c.IntervalSeconds) +
                                     " seconds");
    }
    const std::string log = Log();
    EXPECT_NE(log.find(Area("Connector.SetTimerInterval") +
                       "Calculating next interval: target=[4.5833] thisday=[4] "
                       "thistime=[0.4167]\r\n"),
              std::string::npos);
    EXPECT_NE(log.find(Area("Connector.SetTimerInterval") +
                       "No times configured, setting next batch in 24 hours\r\n"),
              std::string::npos);
}

struct IntervalCase {
    const char *Name;
    int Scheduling;
    int IntervalMs;
    int DelaySeconds;
    int IntervalSeconds;
    const char *NextRun;
};

TEST_F(Schedule, ByInterval) {
    const IntervalCase cases[] = {
        {"delay shorter than interval", 0, 600000, 120, 600, "12/16/2026 10:10:00"},
        {"delay longer than interval shows the delay", 0, 60000, 120, 60, "12/16/2026 10:02:00"},
        {"zero is read as a minute", 0, 0, 0, 60, "12/16/2026 10:01:00"},
        {"negative is read as a minute", 0, -60000, 0, 60, "12/16/2026 10:01:00"},
        {"below a minute is read as a minute", 0, 59999, 0, 60, "12/16/2026 10:01:00"},
        {"invalid type schedules by interval", 2, 300000, 0, 300, "12/16/2026 10:05:00"},
    };
    CreateLogic();
    for (const IntervalCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ConnectorSettings.ScanScheduling = c.Scheduling;
        ConnectorSettings.ScanInterval = c.IntervalMs;
        ConnectorSettings.DBConnectDelay = c.DelaySeconds;
        Logic->SetTimerInterval();
        EXPECT_EQ(Logic->FIntervalSeconds, c.IntervalSeconds);
        EXPECT_EQ(Logic->FRemainingSeconds, c.IntervalSeconds);
        EXPECT_EQ(FormatDateTime("mm/dd/yyyy hh:nn:ss", Logic->FNextRun), c.NextRun);
        EXPECT_EQ(ConnectorSettings.DBConnectDelay, 0) << "the delay counts once";
    }
    const std::string log = Log();
    const std::string area = Area("Connector.SetTimerInterval");
    EXPECT_NE(log.find(area + "Factoring in Oracle delay of 120 seconds\r\n"), std::string::npos);
    EXPECT_NE(log.find(area + "Schedule type is invalid!  Switching to schedule by interval...\r\n"),
              std::string::npos);
}

TEST_F(Schedule, DelayIsConsideredOnlyOnce) {
    CreateLogic();
    ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
    ConnectorSettings.ScanInterval = 60000;
    ConnectorSettings.DBConnectDelay = 120;
    Logic->SetTimerInterval();
    EXPECT_EQ(FormatDateTime("hh:nn:ss", Logic->FNextRun), "10:02:00");
    Logic->SetTimerInterval();
    EXPECT_EQ(FormatDateTime("hh:nn:ss", Logic->FNextRun), "10:01:00");
}

TEST_F(Schedule, NextRunInsideTheSleepWindowIsShownAfterIt) {
    CreateLogic();
    SetNowForTesting(EncodeDateTime(2026, 12, 16, 0, 55, 0));
    ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
    ConnectorSettings.ScanInterval = 600000;
    ConnectorSettings.DBConnectDelay = 0;
    ConnectorSettings.SleepBegin = At(1, 0);
    ConnectorSettings.SleepEnd = At(5, 0);
    Logic->SetTimerInterval();
    EXPECT_EQ(FormatDateTime("mm/dd/yyyy hh:nn:ss", Logic->FNextRun), "12/16/2026 05:00:00");
    EXPECT_EQ(Logic->FRemainingSeconds, 600) << "the countdown stays the plain interval";
    EXPECT_NE(Log().find("Next run will be after the configured sleep period, starting at "
                         "12/16/2026 05:00:00\r\n"),
              std::string::npos);
}

TEST_F(Schedule, RunImmediateIsConsumedAndSaved) {
    CreateLogic();
    ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
    ConnectorSettings.ScanInterval = 300000;
    Logic->SetTimerInterval();
    ASSERT_EQ(Logic->FIntervalSeconds, 300);
    SaveConfig();
    ConnectorSettings.RunImmediate = true;
    SetNowForTesting(EncodeDateTime(2026, 12, 16, 11, 0, 0));
    // The configurator's save meanwhile: the service's save keeps it.
    SetInSettingsFile("scaninterval", "900000");
    Logic->SetTimerInterval();
    EXPECT_EQ(Logic->FRemainingSeconds, 0);
    EXPECT_EQ(Logic->FIntervalSeconds, 300);
    EXPECT_FALSE(ConnectorSettings.RunImmediate);
    EXPECT_EQ(Logic->FTitle,
              "Idle.  Next run will start at 12/16/2026 11:00:00, timer set to 300 seconds");
    ConnectorSettings.RunImmediate = true;
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_FALSE(ConnectorSettings.RunImmediate) << "the cleared flag was saved";
    EXPECT_EQ(ConnectorSettings.ScanInterval, 900000);
}

TEST(ShortProductVersion, CutsLongVersionsBeforeTheSecondDot) {
    const std::pair<const char *, const char *> cases[] = {
        {"3.1.0.25", "3.1"},   {"10.20.3.4", "10.20"}, {"1.2.3.4", "1.2"},
        {"3.1.0", "3.1.0"},    {"10.2.3", "10.2.3"},   {"", ""},
        {"1234567", "1234567"}, {"12.34567", "12.34567"}, {"12.3456.", "12.3456."},
    };
    for (const auto &[version, shown] : cases)
        EXPECT_EQ(ShortProductVersion(version), shown) << version;
}

TEST(SleepWindow, HoldsDueRunsInsideTheWindow) {
    struct Case {
        double Begin, End, Time;
        bool Held;
    };
    const Case cases[] = {
        {At(22, 0), At(6, 0), At(23, 30), true},  {At(22, 0), At(6, 0), At(3, 0), true},
        {At(22, 0), At(6, 0), At(12, 0), false},  {At(1, 0), At(5, 0), At(0, 30), false},
        {At(1, 0), At(5, 0), At(5, 0), true},     {At(1, 0), At(5, 0), At(5, 0, 1), false},
        {0, At(0, 0, 1), At(0, 0, 1), true},      {0, At(0, 0, 1), At(0, 0, 2), false},
        {0, At(0, 0, 1), At(12, 0), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(FormatDateTime("hh:nn:ss", c.Time));
        EXPECT_EQ(IsInSleepWindow(c.Time, c.Begin, c.End), c.Held);
    }
}

} // namespace
