// The tunnel's DNS under systemd-resolved: the resolvectl calls the engine makes, recorded by a
// stand-in resolvectl (a script of the test's own; resolved itself does not run here). Every
// call ends its options with "--"; only addresses go in as servers (the first three) and only
// host names as domains, so no text from the gateway can become an option or "~."; a full
// tunnel takes every lookup ("~." and the default route), a split tunnel only its domains; the
// end reverts the link; a failed call leaves nothing set.
#include "dns.h"

#include <QtTest>

#include <fstream>
#include <sys/stat.h>

using namespace tessaway::corlith;

class TestEngineDns : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString tool() const { return m_dir.filePath("resolvectl"); }

    // The calls recorded since the last one, each "arg|arg|...".
    QStringList takeCalls()
    {
        QFile f(m_dir.filePath("calls"));
        QStringList calls;
        if (f.open(QIODevice::ReadOnly))
            calls = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        f.remove();
        return calls;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Records its arguments; fails for the verb named in ./fail (if any).
        std::ofstream(tool().toStdString()) << "#!/bin/sh\n"
                                               "here=$(dirname \"$0\")\n"
                                               "(IFS='|'; printf '%s\\n' \"$*\") >> \"$here/calls\"\n"
                                               "[ -f \"$here/fail\" ] && [ \"$(cat \"$here/fail\")\" = \"$2\" ] && exit 1\n"
                                               "exit 0\n";
        QCOMPARE(chmod(tool().toLocal8Bit().constData(), 0700), 0);
    }

    void resolvedCalls_data()
    {
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("failingVerb");
        QTest::addColumn<QStringList>("calls"); // after apply() and restore()
        QTest::addColumn<QString>("status");

        const QString revert = "--|revert|tun9";
        QTest::newRow("full tunnel: every lookup through it")
            << QStringList{"192.0.2.53", "2001:db8::53"} << QStringList{"lab.test"} << true << ""
            << QStringList{"--|dns|tun9|192.0.2.53|2001:db8::53", "--|domain|tun9|lab.test|~.",
                           "--|default-route|tun9|true", revert}
            << "192.0.2.53, 2001:db8::53";
        QTest::newRow("full tunnel without domains")
            << QStringList{"192.0.2.53"} << QStringList{} << true << ""
            << QStringList{"--|dns|tun9|192.0.2.53", "--|domain|tun9|~.", "--|default-route|tun9|true", revert}
            << "192.0.2.53";
        QTest::newRow("split tunnel: its domains only")
            << QStringList{"192.0.2.53"} << QStringList{"lab.test", "corp.lab.test"} << false << ""
            << QStringList{"--|dns|tun9|192.0.2.53", "--|domain|tun9|lab.test|corp.lab.test", revert}
            << "192.0.2.53";
        QTest::newRow("split tunnel without domains")
            << QStringList{"192.0.2.53"} << QStringList{} << false << ""
            << QStringList{"--|dns|tun9|192.0.2.53", revert} << "192.0.2.53";
        QTest::newRow("texts that are neither addresses nor host names")
            << QStringList{"-h", "--set-dns=198.51.100.1", "192.0.2.53 198.51.100.1", "evil.example", "192.0.2.54"}
            << QStringList{"-x", "--help", "~.", "~corp", "a b", "lab;reboot", "bad/name", "", "ok.test"} << false << ""
            << QStringList{"--|dns|tun9|192.0.2.54", "--|domain|tun9|ok.test", revert} << "192.0.2.54";
        QTest::newRow("the first three servers")
            << QStringList{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"} << QStringList{} << false << ""
            << QStringList{"--|dns|tun9|192.0.2.1|192.0.2.2|192.0.2.3", revert}
            << "192.0.2.1, 192.0.2.2, 192.0.2.3";
        QTest::newRow("no valid server: nothing called")
            << QStringList{"-h", "dns.example"} << QStringList{"lab.test"} << true << "" << QStringList{}
            << "not set: the gateway offered no valid DNS server (-h, dns.example)";
        QTest::newRow("a failed call is reverted")
            << QStringList{"192.0.2.53"} << QStringList{"lab.test"} << true << "domain"
            << QStringList{"--|dns|tun9|192.0.2.53", "--|domain|tun9|lab.test|~.", revert}
            << "not set: resolvectl failed; offered 192.0.2.53";
    }

    void resolvedCalls()
    {
        QFETCH(QStringList, servers);
        QFETCH(QStringList, domains);
        QFETCH(bool, full);
        QFETCH(QString, failingVerb);
        QFETCH(QStringList, calls);
        QFETCH(QString, status);
        QFile::remove(m_dir.filePath("fail"));
        if (!failingVerb.isEmpty())
            std::ofstream(m_dir.filePath("fail").toStdString()) << failingVerb.toStdString() << "\n";
        takeCalls();

        std::vector<std::string> s, d;
        for (const auto &x : servers)
            s.push_back(x.toStdString());
        for (const auto &x : domains)
            d.push_back(x.toStdString());
        {
            SystemDns dns(tool().toStdString());
            QCOMPARE(QString::fromStdString(dns.apply("tun9", s, d, full)), status);
        } // reverted by the destructor
        QCOMPARE(takeCalls(), calls);
    }

    void domainsSplit()
    {
        QCOMPARE(splitDomains(" lab.test,corp.test;  x.test\tend.test "),
                 (std::vector<std::string>{"lab.test", "corp.test", "x.test", "end.test"}));
        QVERIFY(splitDomains("").empty());
    }
};

QTEST_GUILESS_MAIN(TestEngineDns)
#include "tst_engine_dns.moc"
