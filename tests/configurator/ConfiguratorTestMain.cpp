// Main of the configurator tests: the widgets need a QApplication, created
// once on the main thread before the first test (the offscreen platform
// serves, see varnel_add_test).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
