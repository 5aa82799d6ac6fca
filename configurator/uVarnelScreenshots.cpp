#include "uVarnelScreenshots.h"

#include "fVarnel9Config.h"
#include "fVarnelCheckService.h"
#include "uHVDialogs.h"
#include "uHVServiceHost.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>

#include <cstdio>
#include <functional>

namespace {

void ProcessEventsUntil(const std::function<bool()> &done, int waitMs) {
    QDeadlineTimer deadline(waitMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool Save(QWidget *widget, const QString &path) {
    const bool ok = widget->grab().save(path, "PNG");
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "cannot write", qPrintable(path));
    return ok;
}

} // namespace

int WriteScreenshots(const std::string &ADir, int AWaitMs) {
    SetMessageBoxProc(
        [](const std::string &text) { std::fprintf(stderr, "message: %s\n", text.c_str()); });
    const QDir dir(QString::fromStdString(ADir));
    if (!QDir().mkpath(dir.path()))
        return 1;
    bool ok = true;
    {
        TfrmVarnelConfig form;
        form.show();
        ProcessEventsUntil([&form] { return form.ConfigInitFinished(); }, AWaitMs);
        ProcessEventsUntil([] { return false; }, 200); // let the last paint settle
        form.pcMain->setCurrentWidget(form.pgSettings);
        ok = Save(&form, dir.filePath("configurator-settings.png")) && ok;
        form.pcMain->setCurrentWidget(form.pgAdvanced);
        ProcessEventsUntil([] { return false; }, 100);
        ok = Save(&form, dir.filePath("configurator-advanced.png")) && ok;

        TfrmCheckService dialog(&form);
        dialog.FServiceName = VarnelServiceName;
        dialog.show();
        const QString design = dialog.lblStatus->text();
        ProcessEventsUntil([&] { return dialog.lblStatus->text() != design; }, AWaitMs);
        ProcessEventsUntil([] { return false; }, 100);
        ok = Save(&dialog, dir.filePath("configurator-service.png")) && ok;
        dialog.close();
        form.close();
    }
    SetMessageBoxProc({});
    return ok ? 0 : 1;
}
