// Helper of uHVServiceEnvironmentTest: a program start as the connector's
// programs make it.
//
//   environment_probe <environment file> <library name>
//       AdoptServiceEnvironment with that file, then prints one line per
//       variable ("NAME=value from-file|from-environment" or "NAME unset")
//       and "library loaded" or "library not found": whether the dynamic
//       loader finds <library name> (no slash) on its search path, which
//       only LD_LIBRARY_PATH read at the program's start can extend.
#include "uHVServiceEnvironment.h"

#include <cstdio>

#include <dlfcn.h>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: environment_probe FILE LIBRARY\n");
        return 2;
    }
    AdoptServiceEnvironment(argv, argv[1]);
    for (const TEnvironmentOrigin &origin : ServiceEnvironmentOrigins()) {
        if (origin.Value.empty())
            std::printf("%s unset\n", origin.Name.c_str());
        else
            std::printf("%s=%s %s\n", origin.Name.c_str(), origin.Value.c_str(),
                        origin.FromFile ? "from-file" : "from-environment");
    }
    std::printf("library %s\n", ::dlopen(argv[2], RTLD_NOW) ? "loaded" : "not found");
    return 0;
}
