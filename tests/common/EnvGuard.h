// Sets or unsets an environment variable for the life of the object and
// restores what was there before.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class EnvGuard {
public:
    // std::nullopt unsets the variable.
    EnvGuard(std::string name, const std::optional<std::string> &value) : FName(std::move(name)) {
        if (const char *old = std::getenv(FName.c_str()))
            FOld = old;
        Set(value);
    }
    ~EnvGuard() { Set(FOld); }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    void Set(const std::optional<std::string> &value) {
        if (value)
            setenv(FName.c_str(), value->c_str(), 1);
        else
            unsetenv(FName.c_str());
    }

    std::string FName;
    std::optional<std::string> FOld;
};
