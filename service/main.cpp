// Entry of VarnelRPro9Service.
#include "uHVServiceEnvironment.h"
#include "uVarnelConsoleMode.h"
#include "uVarnelRPro9Service.h"

int main(int argc, char *argv[]) {
    AdoptServiceEnvironment(argv);
    return ServiceProgramMain(argc, argv, RunConsoleMode);
}
