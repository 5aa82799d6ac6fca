// varnel-dbworker: the ODBC driver of one database connection in a process
// of its own (see uVarnelDBWorker.h). Started by the connector with its
// end of the connection as descriptor 3; not meant to be run by hand.
#include "uVarnelDBWorker.h"

#include <QCoreApplication>

#include <fcntl.h>

int main(int argc, char *argv[]) {
    if (::fcntl(DatabaseWorkerFd, F_GETFD) < 0)
        return 2; // not started by the connector
    QCoreApplication app(argc, argv);
    return RunDatabaseWorker(DatabaseWorkerFd);
}
