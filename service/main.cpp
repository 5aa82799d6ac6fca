// Entry of VarnelRPro9Service.
#include "uVarnelConsoleMode.h"
#include "uVarnelRPro9Service.h"

// Hands console mode to the common service entry as its console runner.
int main(int argc, char *argv[]) { return ServiceProgramMain(argc, argv, RunConsoleMode); }
