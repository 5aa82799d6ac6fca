// Entry of VarnelRPro9Configurator. The main window plugs in here.
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVVersion.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    InitLogging("VarnelRPro9Configurator", false);
    QLabel window(QString::fromStdString("Varnel Retail Pro 9 Configurator " +
                                         FileVersionText(ProgramFilePath())));
    window.show();
    const int rc = app.exec();
    DoneLogging();
    return rc;
}
