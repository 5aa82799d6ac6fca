// Sets the TZ variable for the life of the object and restores the old
// value afterwards. POSIX rule strings ("CET-1CEST,M3.5.0,M10.5.0/3") need
// no time-zone database on the machine.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class TzGuard {
public:
    explicit TzGuard(const char *tz) {
        if (const char *old = std::getenv("TZ"))
            FOld = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard() {
        if (FOld)
            setenv("TZ", FOld->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TzGuard(const TzGuard &) = delete;
    TzGuard &operator=(const TzGuard &) = delete;

private:
    std::optional<std::string> FOld;
};

inline constexpr const char *CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
