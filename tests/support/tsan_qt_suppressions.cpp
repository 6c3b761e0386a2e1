// ThreadSanitizer builds: Qt 6's QMutex waits on a futex that the sanitizer
// cannot see, so a pool thread's idle wait and the pool's later teardown of
// that wait condition look unsynchronised. Only that Qt-internal pair is
// suppressed; races in our own code still stop the test. Linked into every
// test that runs a QThreadPool.
extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition::~QWaitCondition\n";
}
