// Helper of the registry tests: writes <count> values "<prefix><n>" = n
// under HKLM\SOFTWARE\Concurrent in the registry at <root>.
// Usage: RegistryWriter <root> <prefix> <count>
#include "uHVRegistry.h"

#include <cstdio>
#include <string>

int main(int argc, char *argv[]) {
    if (argc != 4)
        return 2;
    SetRegistryRoot(argv[1]);
    const std::string prefix = argv[2];
    const int count = std::stoi(argv[3]);
    try {
        for (int i = 0; i < count; ++i) {
            TRegistry registry;
            if (!registry.OpenKey("SOFTWARE\\Concurrent", true))
                return 1;
            registry.WriteInteger(prefix + std::to_string(i), i);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
