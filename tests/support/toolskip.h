#pragma once

// A test that cannot run here for want of a tool, a service or a display: a skip that ctest
// counts as one (exit status 77, the tests' SKIP_RETURN_CODE), not QtTest's plain QSKIP, whose
// run exits 0 and is counted as a pass. Under TESSAWAY_REQUIRE_LAB=1 (CI) the same want is a
// failure, with its reason.
//
//   TESSAWAY_SKIP_MISSING("nft is not installed (scripts/deps.sh)");   in a test function
//   TESSAWAY_TEST_MAIN(TestClass) / TESSAWAY_GUILESS_TEST_MAIN(...)     in place of QTEST_*MAIN
//
// The run goes on with the other test functions; it ends with 77 when one was skipped so and
// none failed.

#include <QtTest>

#include <cstdlib>
#include <cstring>

namespace tessaway::testing {

inline bool &somethingMissing()
{
    static bool missing = false;
    return missing;
}

inline bool labRequired()
{
    const char *required = std::getenv("TESSAWAY_REQUIRE_LAB");
    return required && std::strcmp(required, "1") == 0;
}

inline int runStatus(int qtestStatus)
{
    if (qtestStatus == 0 && somethingMissing()) {
        std::printf("SKIP: something this test needs is missing here (see the SKIP lines above)\n");
        return 77;
    }
    return qtestStatus;
}

} // namespace tessaway::testing

#define TESSAWAY_SKIP_MISSING(reason)                                                                    \
    do {                                                                                                 \
        if (tessaway::testing::labRequired())                                                            \
            QFAIL(QByteArray(QByteArray(reason) + " (TESSAWAY_REQUIRE_LAB=1: this must run)").constData()); \
        tessaway::testing::somethingMissing() = true;                                                    \
        QSKIP(reason);                                                                                   \
    } while (false)

// As QTEST_MAIN and QTEST_GUILESS_MAIN, but for the run's status.
#define TESSAWAY_TEST_MAIN_WRAPPER(TestObject, ...)                                                      \
    int main(int argc, char *argv[])                                                                     \
    {                                                                                                    \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                               \
        __VA_ARGS__                                                                                      \
        TestObject tc;                                                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                                       \
        return tessaway::testing::runStatus(QTest::qExec(&tc, argc, argv));                              \
    }

#define TESSAWAY_TEST_MAIN(TestObject) TESSAWAY_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define TESSAWAY_GUILESS_TEST_MAIN(TestObject) TESSAWAY_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
