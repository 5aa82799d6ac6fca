// Entry of VarnelRPro9Service.
#include "fConsoleWindow.h"
#include "uVarnelRPro9Service.h"

int main(int argc, char *argv[]) { return ServiceProgramMain(argc, argv, RunConsoleMode); }
