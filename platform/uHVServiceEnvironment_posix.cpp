#include "uHVServiceEnvironment.h"

#include "uHVSafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const Names[] = {"ORACLE_HOME", "TNS_ADMIN", "LD_LIBRARY_PATH", "ODBCSYSINI"};
const char *const FromFileVariable = "VARNEL_ENVIRONMENT_FROM_FILE";
// The file holds a few lines; anything larger is not the file we know.
constexpr std::size_t MaxFileSize = 64 * 1024;

std::string GRefusal;

bool IsSet(const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
}

std::string Trimmed(const std::string &text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The file's text, or empty with `refusal` set (nothing set when the file
// is missing).
std::string ReadRootFile(const std::string &file, std::string &refusal) {
    try {
        std::optional<TSafeFile> in = TSafeFile::OpenIfExists(file, O_RDONLY);
        if (!in)
            return {};
        struct stat st {};
        if (::fstat(in->Handle(), &st) != 0 || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            refusal = file + " is refused: it may be changed by others than root";
            return {};
        }
        if (in->Size() > MaxFileSize) {
            refusal = file + " is refused: larger than 64 KiB";
            return {};
        }
        // Also a file that grows past the limit while it is read.
        return in->ReadAll(MaxFileSize);
    } catch (const EFileStoreError &e) {
        refusal = e.what();
        return {};
    }
}

std::vector<std::string> NamesFromFileVariable() {
    std::vector<std::string> names;
    const char *value = std::getenv(FromFileVariable);
    std::istringstream in(value ? value : "");
    for (std::string name; in >> name;)
        names.push_back(name);
    return names;
}

} // namespace

std::vector<std::string> LoadServiceEnvironment(const std::string &file, std::string &refusal) {
    refusal.clear();
    const std::string text = ReadRootFile(file, refusal);
    std::vector<std::string> taken;
    if (!refusal.empty())
        return taken;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = Trimmed(line.substr(0, equals));
        std::string value = Trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        const bool known = std::find_if(std::begin(Names), std::end(Names), [&](const char *n) {
                               return name == n;
                           }) != std::end(Names);
        // Later lines of the same name win, as in systemd; a name set before
        // the program started is never replaced.
        const bool ours = std::find(taken.begin(), taken.end(), name) != taken.end();
        if (!known || value.empty() || (IsSet(name.c_str()) && !ours))
            continue;
        ::setenv(name.c_str(), value.c_str(), 1);
        if (!ours)
            taken.push_back(name);
    }
    return taken;
}

void AdoptServiceEnvironment(char *argv[], const std::string &file) {
    std::vector<std::string> taken = LoadServiceEnvironment(file, GRefusal);
    if (taken.empty())
        return;
    std::vector<std::string> all = NamesFromFileVariable();
    all.insert(all.end(), taken.begin(), taken.end());
    std::string list;
    for (const std::string &name : all)
        list += (list.empty() ? "" : " ") + name;
    ::setenv(FromFileVariable, list.c_str(), 1);
    if (std::find(taken.begin(), taken.end(), "LD_LIBRARY_PATH") == taken.end())
        return;
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr,
                 "LD_LIBRARY_PATH from %s takes effect only in a new program: %s; going on "
                 "without it\n",
                 file.c_str(), std::strerror(errno));
}

std::vector<TEnvironmentOrigin> ServiceEnvironmentOrigins() {
    const std::vector<std::string> fromFile = NamesFromFileVariable();
    std::vector<TEnvironmentOrigin> origins;
    for (const char *name : Names) {
        const char *value = std::getenv(name);
        origins.push_back(
            {name, value ? value : "",
             value && *value &&
                 std::find(fromFile.begin(), fromFile.end(), name) != fromFile.end()});
    }
    return origins;
}

std::string ServiceEnvironmentRefusal() {
    return GRefusal;
}

std::string ServiceEnvironmentText() {
    std::string text;
    for (const TEnvironmentOrigin &origin : ServiceEnvironmentOrigins()) {
        text += text.empty() ? "" : ", ";
        if (origin.Value.empty())
            text += origin.Name + " not set";
        else
            text += origin.Name + "=" + origin.Value +
                    (origin.FromFile ? std::string(" (from ") + ServiceEnvironmentFile + ")"
                                     : std::string(" (from the environment)"));
    }
    if (!GRefusal.empty())
        text += "; " + GRefusal;
    return text;
}
