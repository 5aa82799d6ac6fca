#include "uHVVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

namespace {

// The marker's opening. This literal itself lands in every program that
// links the reader, followed by other bytes; the payload check tells it
// from a real marker.
constexpr std::string_view Needle = "\x01VARNELVERSIONINFO:";
// "FV=65535.65535.65535.65535;PV=65535.65535.65535.65535;\x01"
constexpr std::size_t MaxPayload = 3 + 23 + 1 + 3 + 23 + 1 + 1;

// Reads "<n>.<n>.<n>.<n>" with each n a decimal number 0..65535 of at most
// five digits; moves `pos` past it.
bool ParseVersion(std::string_view text, std::size_t &pos, std::string &out) {
    std::string result;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
            result += '.';
        }
        long value = 0;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 5) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 65535)
            return false;
        result += std::to_string(value);
    }
    out = std::move(result);
    return true;
}

bool Expect(std::string_view text, std::size_t &pos, std::string_view what) {
    if (text.substr(pos, what.size()) != what)
        return false;
    pos += what.size();
    return true;
}

// Validates the text that follows a needle.
std::optional<TVersionMarker> ParsePayload(std::string_view text) {
    TVersionMarker marker;
    std::size_t pos = 0;
    if (Expect(text, pos, "FV=") && ParseVersion(text, pos, marker.FileVersion) &&
        Expect(text, pos, ";PV=") && ParseVersion(text, pos, marker.ProductVersion) &&
        Expect(text, pos, ";\x01"))
        return marker;
    return std::nullopt;
}

class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0)
            close(FFd);
    }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

} // namespace

std::optional<TVersionMarker> ReadVersionMarker(const std::string &path, std::size_t chunkSize) {
    if (chunkSize == 0)
        chunkSize = 1;
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    TFd file(fd);

    // `window` holds the unresolved tail of what was read before (a needle
    // without its full payload yet, or the last bytes that might begin
    // one) followed by the new chunk.
    std::string window;
    std::string chunk(chunkSize, '\0');
    bool atEnd = false;
    while (!atEnd) {
        ssize_t n;
        do
            n = read(file.Get(), chunk.data(), chunk.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            atEnd = true;
        window.append(chunk.data(), static_cast<std::size_t>(n));

        const std::string_view view(window);
        std::size_t keepFrom = view.size() > Needle.size() - 1 ? view.size() - (Needle.size() - 1) : 0;
        std::size_t at = view.find(Needle);
        while (at != std::string_view::npos) {
            const std::string_view payload = view.substr(at + Needle.size(), MaxPayload);
            if (auto marker = ParsePayload(payload))
                return marker;
            if (payload.size() < MaxPayload && !atEnd) {
                // Possibly cut short by the chunk boundary: decide when more
                // of the file has been read.
                keepFrom = std::min(keepFrom, at);
                break;
            }
            at = view.find(Needle, at + 1);
        }
        window.erase(0, keepFrom);
    }
    return std::nullopt;
}

std::string FileVersionText(const std::string &path) {
    try {
        if (auto marker = ReadVersionMarker(path))
            return marker->FileVersion;
    } catch (...) {
        // Out of memory while reading: no version text.
    }
    return {};
}

std::string ProductVersionText(const std::string &path) {
    try {
        if (auto marker = ReadVersionMarker(path))
            return marker->ProductVersion;
    } catch (...) {
    }
    return {};
}

std::string ProgramFilePath() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}
