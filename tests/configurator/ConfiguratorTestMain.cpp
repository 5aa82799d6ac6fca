// Main of the configurator tests: the widgets need a QApplication, created
// once on the main thread before the first test. The tests run headless on
// the offscreen platform unless QT_QPA_PLATFORM names another (CTest's
// listing of the tests runs without the test environment).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
