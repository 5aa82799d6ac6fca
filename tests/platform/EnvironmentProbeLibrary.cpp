// A library that only a search path of the test's own can find.
extern "C" int VarnelEnvironmentProbeLibrary() { return 1; }
