// GoogleTest with a QApplication. Without a display the tests run on the
// offscreen platform (also when ctest lists them at build time); the
// end-to-end test sets its own platform under xvfb-run.
#include <gtest/gtest.h>

#include <QApplication>

// ThreadSanitizer builds: Qt 6's QMutex waits on a futex that the sanitizer
// cannot see, so a pool thread's idle wait and the pool's later teardown of
// that wait condition look unsynchronised. Only that Qt-internal pair is
// suppressed; races in our own code still stop the test.
extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition::~QWaitCondition\n";
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
