// The ODBC driver in a process of its own: a driver that crashes (psqlODBC
// ends its process with SIGSEGV when a connection is lost in the middle of
// a streamed answer) or a call that never returns takes only that process
// with it.
//
// An ODBC provider gets this backend when the worker program is installed
// beside the running program, unless its value SeparateProcess is "0"
// (uVarnelProviders.h). Each connection starts the worker program
// (varnel-dbworker, beside the running program) with a socket pair; the
// worker connects, runs the statements and sends their rows in blocks
// (values as null, whole number, real, text or bytes). Every wait on the
// worker has the provider's limit (uVarnelDBWatch.h) plus a grace of 2 s,
// and ends at once on a stop request: the worker is then killed, and the
// error names the step and the limit as the in-process backend's does. A
// worker that ends on its own (a crash) fails the call with "the database
// driver's process ended (signal 11) while <step>". The worker bounds its
// own waits as well, so a silent server is normally reported by it, with
// the driver's connection ended properly.
//
// Threads: as the in-process backend (the connection's thread).
#pragma once

#include "uVarnelBackend.h"

#include <string>

// The worker program; by default "varnel-dbworker" in the folder of the
// running program. Tests point it at the build's copy.
void SetDatabaseWorkerProgram(std::string APath);
std::string DatabaseWorkerProgram();
// Why `program` may not be run as the database worker, empty when it may:
// a regular file that nobody but root and this account can change, in a
// folder nobody else can write (reached without a link others could plant).
std::string WorkerProgramProblem(const std::string &program);

// The backend (CreateODBCBackend makes it where AOptions.SeparateProcess
// says so).
std::unique_ptr<TVarnelBackend> CreateWorkerODBCBackend(TODBCOptions AOptions);

// The worker's side: serves one connection over the socket AFd (the
// worker program gets it as descriptor DatabaseWorkerFd) until the parent
// closes it. Needs a QCoreApplication. Returns the exit code.
inline constexpr int DatabaseWorkerFd = 3;
int RunDatabaseWorker(int AFd);
