// The destination checks of a recovery in their order, the free-space limit and the decision a
// "DoRecovery" notification makes; the real checks on real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include "results/RecoveryStart.h"

namespace {

// Checks how a recovery destination is accepted or refused, and which step a recovery notification
// leads to. A scripted folder answers the destination questions through a probe built over it, and
// counts them, so a table row can state both the verdict and how far the checks went before
// stopping. The space limit and the notification decision are compared as plain functions of their
// inputs. The last test leaves the script behind and asks the real writing check and the system
// probe about a temporary folder, with different expectations for root and for an ordinary user.
struct Folder {
    bool writable = true;
    int sameDevice = 0;  // 0 another device, 1 the scanned one, 2 cannot be told
    std::optional<uint64_t> free = uint64_t{1} << 40;
    int asked = 0;
};

// The lambdas hold the folder by reference, so their counts land in the caller's object; the
// folder must outlive the probe.
DestinationProbe ProbeOf(Folder& f)
{
    return {[&f](const QString&) {
                ++f.asked;
                return f.writable;
            },
            [&f](const QString&) {
                ++f.asked;
                return f.sameDevice;
            },
            [&f](const QString&) {
                ++f.asked;
                return f.free;
            }};
}

}  // namespace

// Lets the verdict travel through a QVariant, which addColumn and QFETCH rely on; it has to stand
// outside the unnamed namespace and before the test class.
Q_DECLARE_METATYPE(DestinationVerdict)

class RecoveryStartTest : public QObject {
    Q_OBJECT
private slots:
    void checksRunInOrderAndTheFirstFailureDecides_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<int>("same");
        QTest::addColumn<qlonglong>("free");  // -1: cannot be read
        QTest::addColumn<qulonglong>("selected");
        QTest::addColumn<DestinationVerdict>("verdict");
        QTest::addColumn<int>("asked");
        // All three answers are bad here, yet a single question is asked: the writing check
        // decides before device or space matter.
        QTest::newRow("read-only folder on the scanned device")
            << false << 1 << 0ll << 10ull << DestinationVerdict::kNotWritable << 1;
        QTest::newRow("scanned device with room is refused")
            << true << 1 << (1ll << 40) << 10ull << DestinationVerdict::kSameDevice << 2;
        QTest::newRow("a device that cannot be told is refused")
            << true << 2 << (1ll << 40) << 10ull << DestinationVerdict::kUnknownDevice << 2;
        // For 1000 selected bytes the limit is 1050, and free space must exceed it, so exactly
        // 1050 is refused and 1051 in the next row passes.
        QTest::newRow("limit itself is too little")
            << true << 0 << 1050ll << 1000ull << DestinationVerdict::kNoSpace << 3;
        QTest::newRow("one byte above the limit passes")
            << true << 0 << 1051ll << 1000ull << DestinationVerdict::kStart << 3;
        QTest::newRow("nothing checked, one free byte")
            << true << 0 << 1ll << 0ull << DestinationVerdict::kStart << 3;
        QTest::newRow("nothing checked, full disk")
            << true << 0 << 0ll << 0ull << DestinationVerdict::kNoSpace << 3;
        QTest::newRow("free bytes unreadable count as none")
            << true << 0 << -1ll << 10ull << DestinationVerdict::kNoSpace << 3;
    }
    void checksRunInOrderAndTheFirstFailureDecides()
    {
        QFETCH(bool, writable);
        QFETCH(int, same);
        QFETCH(qlonglong, free);
        QFETCH(qulonglong, selected);
        QFETCH(DestinationVerdict, verdict);
        QFETCH(int, asked);
        Folder f;
        f.writable = writable;
        f.sameDevice = same;
        // The column holds a plain number, so a negative value stands for an empty optional, which
        // differs from a readable zero.
        f.free = free < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(free));
        QCOMPARE(CheckRecoveryDestination(ProbeOf(f), QStringLiteral("/x"), selected), verdict);
        // The count separates a check that stopped early from one that asked everything and then
        // picked the same verdict.
        QCOMPARE(f.asked, asked);
    }

    void spaceLimitIsExactAndNeverWraps_data()
    {
        QTest::addColumn<qulonglong>("selected");
        QTest::addColumn<qulonglong>("limit");
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        QTest::newRow("0") << 0ull << 0ull;
        QTest::newRow("1000") << 1000ull << 1050ull;
        // The limit is the selection plus a twentieth, rounded down: 19 gives 19.95, hence 19,
        // while 20 gives exactly 21.
        QTest::newRow("19 rounds down") << 19ull << 19ull;
        QTest::newRow("20") << 20ull << 21ull;
        // 2^61 times 21 no longer fits in 64 bits, though the result after dividing by 20 does, so
        // multiplying first in 64 bits would give a wrong limit.
        QTest::newRow("product past 2^64") << 0x2000000000000000ull << 0x2199999999999999ull;
        QTest::newRow("saturates") << qulonglong(kMax) << qulonglong(kMax);
    }
    void spaceLimitIsExactAndNeverWraps()
    {
        QFETCH(qulonglong, selected);
        QFETCH(qulonglong, limit);
        QCOMPARE(RecoverySpaceLimit(selected), limit);
    }

    void notificationTable()
    {
        // running, window open, end handled → step
        QCOMPARE(DecideRecoveryStep(true, false, false), RecoveryStep::kOpenProgressWindow);
        QCOMPARE(DecideRecoveryStep(true, false, true), RecoveryStep::kOpenProgressWindow);
        QCOMPARE(DecideRecoveryStep(true, true, false), RecoveryStep::kNothing);
        // A stop already handled, then the final notification: nothing more.
        QCOMPARE(DecideRecoveryStep(false, false, true), RecoveryStep::kNothing);
        QCOMPARE(DecideRecoveryStep(false, true, true), RecoveryStep::kNothing);
        // Ended before its first notification: straight to the finished window.
        QCOMPARE(DecideRecoveryStep(false, false, false), RecoveryStep::kFinish);
        // Once the recovery has ended, an open progress window changes nothing; only whether the
        // end was already handled decides.
        QCOMPARE(DecideRecoveryStep(false, true, false), RecoveryStep::kFinish);
    }

    void realFoldersAreCheckedForWriting()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(WritableForInvokingUser(dir.path()));
        QVERIFY(!WritableForInvokingUser(dir.path() + QStringLiteral("/missing")));
        QVERIFY(!WritableForInvokingUser(QString()));
        if (geteuid() == 0) {
            // Root may write anywhere, but a folder the invoking user may not write is refused.
            const QByteArray path = dir.path().toLocal8Bit();
            // Others may enter and read the folder but not write, so the refusal below comes from
            // the invoking user's rights, not root's.
            QVERIFY(chmod(path.constData(), 0755) == 0);
            qputenv("PKEXEC_UID", "65534");  // nobody
            QVERIFY(!WritableForInvokingUser(dir.path()));
            // Only the mode changes while the user id stays set, which ties the new answer to the
            // write permission.
            QVERIFY(chmod(path.constData(), 0777) == 0);
            QVERIFY(WritableForInvokingUser(dir.path()));
            qunsetenv("PKEXEC_UID");
        } else {
            QVERIFY(!WritableForInvokingUser(QStringLiteral("/proc")));
        }
        const DestinationProbe probe = SystemDestinationProbe();
        QVERIFY(probe.freeBytes(dir.path()).value_or(0) > 0);
        // A missing folder must give no value rather than zero.
        QVERIFY(!probe.freeBytes(dir.path() + QStringLiteral("/missing")).has_value());
    }
};

QTEST_MAIN(RecoveryStartTest)
#include "RecoveryStartTest.moc"
