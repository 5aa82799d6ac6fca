// A service built with the framework, for the service tests. It behaves as
// the registry value HKLM\SOFTWARE\VarnelTest\Mode says:
//   "normal"      starts, runs a Qt timer on the service thread, stops
//   "stuckstart"  never finishes ServiceStart
//   "failstart"   refuses to start
//   "refusestop"  refuses every stop request
//   "hangstop"    blocks forever in ServiceStop
//   "reportrun"   reports a run's result ("delivered: 3 items, 120 bytes in
//                 0.5 s", ended "END") and then its next run ("NEXT")
//   "stuckexecute" reports running, then never comes back to its events
// It records what happened in HKLM\SOFTWARE\VarnelTest\Events. The integer
// value ControlGroup, when present, is the group id that may control it.
#include "uHVRegistry.h"
#include "uHVServiceHost.h"

#include <QTimer>

#include <chrono>
#include <thread>

namespace {

constexpr const char *TestKey = "SOFTWARE\\VarnelTest";

std::string ReadMode() {
    TRegistry registry;
    if (!registry.OpenKeyReadOnly(TestKey))
        return "normal";
    return registry.ReadString("Mode");
}

void AddEvent(const std::string &event) {
    TRegistry registry;
    if (registry.OpenKey(TestKey, true))
        registry.WriteString("Events", registry.ReadString("Events") + event + ",");
}

[[noreturn]] void SleepForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TServiceAttributes TestAttributes() {
    TServiceAttributes attributes;
    attributes.Description = "Service of the platform tests.";
    attributes.WaitHint = 1000;
    return attributes;
}

class TTestService : public TService {
public:
    TTestService() : TService(TestAttributes()) {}

    void ServiceStart(bool &Started) override {
        FMode = ReadMode();
        FServiceThread = std::this_thread::get_id();
        AddEvent("start");
        if (FMode == "stuckstart")
            SleepForever();
        if (FMode == "failstart") {
            Started = false;
            return;
        }
        // Created on the service thread: fires only if ProcessRequests
        // dispatches this thread's Qt events.
        FTimer = std::make_unique<QTimer>();
        FTimer->setSingleShot(true);
        QObject::connect(FTimer.get(), &QTimer::timeout, [] { AddEvent("timer"); });
        FTimer->start(10);
    }

    void ServiceStop(bool &Stopped) override {
        AddEvent(std::this_thread::get_id() == FServiceThread ? "stop-on-service-thread"
                                                              : "stop-elsewhere");
        if (FMode == "refusestop")
            Stopped = false;
        if (FMode == "hangstop")
            SleepForever();
    }

    void ServiceExecute() override {
        if (FMode == "reportrun") {
            ReportServiceRunResult("END", "delivered: 3 items, 120 bytes in 0.5 s");
            ReportServiceNextRun("NEXT");
        }
        if (FMode == "stuckexecute")
            SleepForever();
        ProcessRequests(true);
        FTimer.reset();
        AddEvent("end");
    }

    void ServiceAfterInstall() override { AddEvent("afterinstall"); }
    void ServiceBeforeUninstall() override { AddEvent("beforeuninstall"); }
    void ServiceAfterUninstall() override { AddEvent("afteruninstall"); }

private:
    std::string FMode;
    std::thread::id FServiceThread;
    std::unique_ptr<QTimer> FTimer;
};

} // namespace

int main(int argc, char *argv[]) {
    // The control group must be known before the host opens its socket.
    for (int i = 1; i < argc; ++i)
        if (const std::string arg = argv[i]; arg.rfind("-registryroot=", 0) == 0)
            SetRegistryRoot(arg.substr(14));
    try {
        TRegistry registry;
        if (registry.OpenKeyReadOnly(TestKey) && registry.ValueExists("ControlGroup"))
            SetServiceControlGroupForTesting(static_cast<gid_t>(registry.ReadInteger("ControlGroup")));
    } catch (const std::exception &) {
        // the service then runs without a control group
    }
    TTestService service;
    return service.Run(argc, argv);
}
