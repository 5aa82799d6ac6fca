#include "uHVDateTime.h"
#include "uHVExceptions.h"

#include "TzGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

class ClockGuard {
public:
    ~ClockGuard() { SetNowForTesting(std::nullopt); }
};

struct EncodeCase {
    int Year, Month, Day, Hour, Minute, Second, MSec;
    double Value;
};

TEST(DateTime, EncodesAndDecodesKnownValues) {
    const EncodeCase cases[] = {
        {1899, 12, 30, 0, 0, 0, 0, 0.0},
        {1899, 12, 31, 0, 0, 0, 0, 1.0},
        {1900, 1, 1, 0, 0, 0, 0, 2.0},
        {1900, 3, 1, 0, 0, 0, 0, 61.0}, // 1900 is no leap year
        {2000, 1, 1, 0, 0, 0, 0, 36526.0},
        {2024, 2, 29, 12, 0, 0, 0, 45351.5},
        {2024, 2, 29, 18, 0, 0, 0, 45351.75},
        {1970, 1, 1, 0, 0, 0, 0, 25569.0},
        // Before the epoch the time of day still counts forward: -1.25 is
        // the 29th at 06:00.
        {1899, 12, 29, 6, 0, 0, 0, -1.25},
        {1, 1, 1, 0, 0, 0, 0, -693593.0},
        {9999, 12, 31, 0, 0, 0, 0, 2958465.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day << " "
                                        << c.Hour);
        EXPECT_DOUBLE_EQ(EncodeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.MSec),
                         c.Value);
        const TDateTimeParts p = DecodeDateTime(c.Value);
        EXPECT_EQ(p.Year, c.Year);
        EXPECT_EQ(p.Month, c.Month);
        EXPECT_EQ(p.Day, c.Day);
        EXPECT_EQ(p.Hour, c.Hour);
        EXPECT_EQ(p.Minute, c.Minute);
        EXPECT_EQ(p.Second, c.Second);
        EXPECT_EQ(p.MSec, c.MSec);
    }
}

TEST(DateTime, MillisecondsSurviveTheRoundTrip) {
    for (int ms : {0, 1, 499, 500, 998, 999}) {
        SCOPED_TRACE(ms);
        const TDateTimeParts p = DecodeDateTime(EncodeDateTime(2031, 7, 9, 23, 59, 59, ms));
        EXPECT_EQ(p.Day, 9);
        EXPECT_EQ(p.Second, 59);
        EXPECT_EQ(p.MSec, ms);
    }
}

TEST(DateTime, DecodeRoundsToTheNearestMillisecondAcrossMidnight) {
    const double almost = EncodeDateTime(2024, 12, 31) + 1.0 - 0.4 * OneMillisecond;
    const TDateTimeParts p = DecodeDateTime(almost);
    EXPECT_EQ(p.Year, 2025);
    EXPECT_EQ(p.Month, 1);
    EXPECT_EQ(p.Day, 1);
    EXPECT_EQ(p.Hour, 0);
    EXPECT_EQ(p.MSec, 0);
}

TEST(DateTime, RejectsInvalidParts) {
    const EncodeCase cases[] = {
        {2023, 2, 29, 0, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0, 0},
        {2024, 13, 1, 0, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0, 0},  {2024, 1, 0, 0, 0, 0, 0, 0},
        {0, 1, 1, 0, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0, 0},
        {2024, 1, 1, 0, 60, 0, 0, 0}, {2024, 1, 1, 0, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 0, 1000, 0},
        {2024, 1, 1, -1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day << " "
                                        << c.Hour << ":" << c.Minute << ":" << c.Second << "."
                                        << c.MSec);
        EXPECT_FALSE(TryEncodeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.MSec));
        EXPECT_THROW(EncodeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.MSec),
                     EConvertError);
    }
    EXPECT_TRUE(TryEncodeDateTime(2000, 2, 29));
}

TEST(DateTime, DayOfWeekCountsFromSunday) {
    const struct {
        int Year, Month, Day, Expected;
    } cases[] = {
        {1899, 12, 30, 7}, {1899, 12, 31, 1}, {2024, 1, 7, 1}, {2024, 1, 8, 2},
        {2024, 1, 13, 7},  {1899, 12, 24, 1}, {1899, 12, 29, 6}, {2000, 2, 29, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
        EXPECT_EQ(DayOfWeek(EncodeDateTime(c.Year, c.Month, c.Day, 13, 0)), c.Expected);
    }
}

TEST(DateTime, FormatsPatterns) {
    const double afternoon = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    const double midnight = EncodeDateTime(2024, 3, 5, 0, 30);
    const struct {
        const char *Pattern;
        double Value;
        const char *Expected;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", afternoon, "2024-03-05 14:07:09.045"},
        {"YYYYMMDDHHNNSS", afternoon, "20240305140709"},
        {"yy/m/d h:n:s.z", afternoon, "24/3/5 14:7:9.45"},
        {"hh:nn ampm", afternoon, "02:07 PM"},
        {"h am/pm", afternoon, "2 pm"},
        {"h AM/PM", midnight, "12 AM"},
        {"h:nn a/p", midnight, "12:30 a"},
        {"hh:nn", midnight, "00:30"},
        {"yyyy-mm-dd\"T\"hh:nn:ss", afternoon, "2024-03-05T14:07:09"},
        {"'yyyy' yyyy", afternoon, "yyyy 2024"},
        {"mmm mmmm ddd dddd", afternoon, "Mar March Tue Tuesday"},
        {"[dd] x_", afternoon, "[05] x_"},
        {"\"unterminated", afternoon, "unterminated"},
        {"", afternoon, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Pattern);
        EXPECT_EQ(FormatDateTime(c.Pattern, c.Value), c.Expected);
    }
}

TEST(DateTime, FixedClockIsReadSetAndAdvanced) {
    ClockGuard guard;
    const double fixed = EncodeDateTime(2024, 6, 1, 8, 15);
    SetNowForTesting(fixed);
    EXPECT_EQ(Now(), fixed);
    EXPECT_EQ(Date(), EncodeDateTime(2024, 6, 1));
    AdvanceNowForTesting(1.5);
    EXPECT_EQ(Now(), fixed + 1.5);
    EXPECT_EQ(Date(), EncodeDateTime(2024, 6, 2));
}

TEST(DateTime, RealClockFollowsTheSystemAndIgnoresAdvance) {
    ClockGuard guard;
    SetNowForTesting(EncodeDateTime(2001, 1, 1));
    SetNowForTesting(std::nullopt);
    AdvanceNowForTesting(100);
    // Generous bound: only a wrong clock source or a stuck fixed value can
    // be an hour away.
    EXPECT_NEAR(Now(), UnixToLocalDateTime(std::time(nullptr)), 1.0 / 24);
}

TEST(DateTime, ConcurrentAdvancesAreNotLost) {
    ClockGuard guard;
    SetNowForTesting(0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i)
                AdvanceNowForTesting(1.0);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(Now(), 20000.0);
}

TEST(DateTime, UnixTimeConvertsThroughTheLocalZone) {
    const struct {
        const char *Zone;
        std::time_t Seconds;
        double Expected;
    } cases[] = {
        {"UTC0", 0, EncodeDateTime(1970, 1, 1)},
        {"UTC0", 1700000000, EncodeDateTime(2023, 11, 14, 22, 13, 20)},
        {CentralEurope, 1700000000, EncodeDateTime(2023, 11, 14, 23, 13, 20)},
        {CentralEurope, 1690000000, EncodeDateTime(2023, 7, 22, 6, 26, 40)},
        {"EST5EDT,M3.2.0,M11.1.0", 1700000000, EncodeDateTime(2023, 11, 14, 17, 13, 20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Zone << " " << c.Seconds);
        TzGuard tz(c.Zone);
        EXPECT_NEAR(UnixToLocalDateTime(c.Seconds), c.Expected, OneMillisecond / 10);
        EXPECT_EQ(LocalDateTimeToUnix(c.Expected), c.Seconds);
    }
    TzGuard tz("UTC0");
    EXPECT_NEAR(UnixToLocalDateTime(60, 250), EncodeDateTime(1970, 1, 1, 0, 1, 0, 250),
                OneMillisecond / 10);
}

} // namespace

TEST(DateTime, IncDateTimeFollowsTheClockAcrossTheEpoch) {
    struct Case {
        TDateTime Start;
        double Days;
        const char *Expected;
    };
    const Case cases[] = {
        {0, -1.0 / 24, "1899-12-29 23:00:00.000"},
        {EncodeDateTime(1899, 12, 29, 23), 1.0 / 24, "1899-12-30 00:00:00.000"},
        {EncodeDateTime(1899, 12, 29, 6), 0.5, "1899-12-29 18:00:00.000"},
        {EncodeDateTime(1899, 12, 28, 22), 3.0, "1899-12-31 22:00:00.000"},
        {EncodeDateTime(2026, 12, 12, 10), -1.5, "2026-12-10 22:00:00.000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", IncDateTime(c.Start, c.Days)),
                  c.Expected);
        EXPECT_NEAR(IncDateTime(IncDateTime(c.Start, c.Days), -c.Days), c.Start, 1e-9);
    }
}
