// The tests run in a build where a broken Q_ASSERT or assert() ends the process, as in a Debug
// build, whatever the build type: compiled with the flags of our code and tests (see
// tessaway_enable_assertions in the top CMakeLists.txt). A failing assertion is tried in a
// forked child, which must die of SIGABRT.

#include <QTest>

#include <cassert>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

class TestAssertions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failingAssertionAborts_data()
    {
        QTest::addColumn<bool>("qtAssert");
        QTest::newRow("Q_ASSERT") << true;
        QTest::newRow("assert") << false;
    }

    void failingAssertionAborts()
    {
        QFETCH(bool, qtAssert);
        volatile bool holds = false; // not known at compile time
        std::fflush(nullptr);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            if (qtAssert)
                Q_ASSERT(holds);
            else
                assert(holds);
            _exit(0); // reached only when the assertion was compiled out
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), "the failing assertion was compiled out");
        QCOMPARE(WTERMSIG(status), SIGABRT);
    }
};

QTEST_GUILESS_MAIN(TestAssertions)
#include "tst_assertions.moc"
