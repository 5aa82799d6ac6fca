// libFuzzer target for TNSNamesConnectString: any bytes as a tnsnames.ora
// file. The search must end, and a descriptor it returns starts with "("
// and holds no line break; the only failure allowed is EOracleConfigError.
//   build/fuzz/fuzz/fuzz_TNSNamesConnectString -max_total_time=600 <corpus dir>
#include "uHVOraUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string &FilePath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz-tnsnames-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0)
            std::abort();
        close(fd);
        return std::string(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FILE *f = std::fopen(FilePath().c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    try {
        const std::string d = TNSNamesConnectString("RPROODS", FilePath(), "", "");
        if (d.empty() || d.front() != '(' || d.find_first_of("\r\n") != std::string::npos)
            std::abort();
    } catch (const EOracleConfigError &) {
    }
    // The search on decoded text with the first line as the alias.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto nl = text.find('\n');
    if (nl != std::string::npos) {
        const std::string d = FindTNSNamesDescriptor(text.substr(nl + 1), text.substr(0, nl));
        if (!d.empty() && d.front() != '(')
            std::abort();
    }
    return 0;
}
