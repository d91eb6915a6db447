// The update check: reading the version list (hostile answers included), the decision, the notes'
// layout, and whole checks against a local https server started here (new version, same version,
// malformed list, oversized answer, nothing listening, a plain http address).
#include <QLabel>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "ShellFakes.h"
#include "shell/MyNSApplication.h"
#include "shell/QVCheckUpdateWindowController.h"

using View = QVCheckUpdateWindowController::View;
// The data tables carry a View as a column through QVariant, and QFETCH reads it back by this
// type.
Q_DECLARE_METATYPE(View)

namespace {

// The body goes in as raw elements without escaping, so a caller can place entries of a wrong type
// or leave gaps. Rows that need another root, or no list at all, spell out their bytes themselves.
QByteArray Plist(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
           "</dict></plist>";
}

// An https server on 127.0.0.1 answering every request with one body.
class Server : public QObject {
public:
    // The TLS configuration is set before listening, so the first connection already finds the
    // certificate. QSslServer announces a connection as pending once its handshake is done; a
    // client that rejects the certificate therefore never raises the request count.
    Server(const QSslCertificate& cert, const QSslKey& key)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(cert);
        config.setPrivateKey(key);
        m_server.setSslConfiguration(config);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            // One signal may stand for several queued connections, so the queue is drained.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_request += socket->readAll();
                    // A request can arrive in pieces. The answer waits for the blank line that
                    // ends the HTTP headers.
                    if (!m_request.contains("\r\n\r\n")) return;
                    ++requests;
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: "
                        "close\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Bytes still waiting to be written are sent before the connection closes.
                    socket->disconnectFromHost();
                });
            }
        });
        // Without a port the system picks a free one, which Url() reads back; test runs side by
        // side do not collide.
        m_server.listen(QHostAddress::LocalHost);
    }
    QUrl Url() const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1/version.plist").arg(m_server.serverPort()));
    }
    // Read when a request arrives, not at construction, so tests set it after building the server.
    QByteArray body;
    int requests = 0;

private:
    QSslServer m_server;
    QByteArray m_request;
};

}  // namespace

// initTestCase() makes the certificate that the server tests share; the parsing and decision tests
// need neither network nor window. Slots ending in _data fill the table for the slot of the same
// name, which then runs once for each row.
class UpdateCheckTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Served by Server in both server tests, but handed to the window as an authority only in
    // checks().
    QSslCertificate m_cert;
    QSslKey m_key;

private slots:
    // QtTest runs this first and skips the other slots if it fails. It needs the openssl program
    // on the path.
    void initTestCase()
    {
        // A self-signed certificate for 127.0.0.1, trusted only by the windows of this test.
        const QString key = m_dir.path() + QStringLiteral("/key.pem"),
                      cert = m_dir.path() + QStringLiteral("/cert.pem");
        // The key is left without a pass phrase so that QSslKey can load it unasked. The
        // alternative name is an IP entry because Url() addresses the server by number, and the
        // client checks that against the certificate.
        QCOMPARE(QProcess::execute(
                     QStringLiteral("openssl"),
                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                      "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
                 0);
        QFile certFile(cert), keyFile(key);
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        m_cert = QSslCertificate(certFile.readAll());
        m_key = QSslKey(keyFile.readAll(), QSsl::Rsa);
        // Unreadable PEM gives null objects rather than an error, so that is caught here instead
        // of as a puzzling handshake failure later.
        QVERIFY(!m_cert.isNull() && !m_key.isNull());
    }

    // Where "read" is false the parser must return nothing, and the version and notes columns are
    // only fillers: parse() returns before comparing them.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("read");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("integer and notes")
            << Plist(
                   "<key>VersionCheck</key><integer>7</integer><key>Version</key>"
                   "<string>2.1</string><key>1</key><string>Faster</string><key>2</key>"
                   "<string>Fixes</string>")
            << true << qint64(7) << QStringList{"Faster", "Fixes"};
        QTest::newRow("version as text")
            << Plist("<key>VersionCheck</key><string> 7 </string>") << true << qint64(7) << QStringList{};
        // A version of the wrong type counts as 0 and does not spoil the rest of the list.
        QTest::newRow("version as a dictionary")
            << Plist("<key>VersionCheck</key><dict/>") << true << qint64(0) << QStringList{};
        // Notes are read under the keys 1, 2, 3 and so on until one is missing. Here 2 is missing,
        // so "c" under 3 is not reached.
        QTest::newRow("gap in the notes")
            << Plist("<key>1</key><string>a</string><key>3</key><string>c</string>") << true << qint64(0)
            << QStringList{"a"};
        // A note of the wrong type ends the reading just as a gap does, so "b" is dropped too.
        QTest::newRow("a note that is no text")
            << Plist("<key>1</key><integer>5</integer><key>2</key><string>b</string>") << true << qint64(0)
            << QStringList{};
        // The number is clamped, not wrapped: 99999999999 becomes 2147483647.
        QTest::newRow("huge version number") << Plist("<key>VersionCheck</key><integer>99999999999</integer>")
                                             << true << qint64(INT32_MAX) << QStringList{};
        QTest::newRow("root is an array")
            << QByteArray("<plist version=\"1.0\"><array/></plist>") << false << qint64(0) << QStringList{};
        QTest::newRow("not a property list")
            << QByteArray("<html>offline portal</html>") << false << qint64(0) << QStringList{};
        QTest::newRow("empty") << QByteArray() << false << qint64(0) << QStringList{};
        // Too large an answer is refused as a whole, not cut short. The list of about 49,700 bytes
        // in manyLongNotesAreCapped() still passes.
        QTest::newRow("over the cap") << Plist("<key>1</key><string>" + QByteArray(70000, 'x') + "</string>")
                                      << false << qint64(0) << QStringList{};
    }
    void parse()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, read);
        QFETCH(qint64, version);
        QFETCH(QStringList, notes);
        const std::optional<UpdateInfo> info = QVCheckUpdateWindowController::ParseUpdateList(answer);
        QCOMPARE(info.has_value(), read);
        if (!info) return;
        QCOMPARE(info->versionCheck, version);
        QCOMPARE(info->notes, notes);
    }

    // Surplus notes are dropped while the list itself stays valid: of 150 notes under unbroken
    // keys, kMaxNotes remain.
    void manyLongNotesAreCapped()
    {
        QByteArray body = "<key>VersionCheck</key><integer>2</integer>";
        for (int i = 1; i <= 150; ++i)
            body += "<key>" + QByteArray::number(i) + "</key><string>" + QByteArray(300, 'n') + "</string>";
        const std::optional<UpdateInfo> info = QVCheckUpdateWindowController::ParseUpdateList(Plist(body));
        QVERIFY(info);
        QCOMPARE(info->notes.size(), QVCheckUpdateWindowController::kMaxNotes);
    }

    void decide_data()
    {
        QTest::addColumn<qint64>("local");
        QTest::addColumn<int>("remote");  // -1 nothing read
        QTest::addColumn<View>("view");
        QTest::newRow("same") << qint64(6) << 6 << View::NoUpdate;
        QTest::newRow("older") << qint64(6) << 5 << View::NoUpdate;
        QTest::newRow("newer") << qint64(6) << 7 << View::HaveUpdate;
        QTest::newRow("nothing read is no claim of being up to date") << qint64(0) << -1 << View::NoNetwork;
    }
    void decide()
    {
        QFETCH(qint64, local);
        QFETCH(int, remote);
        QFETCH(View, view);
        std::optional<UpdateInfo> info;
        // With -1 the optional stays empty, which is how a failed check reaches Decide().
        if (remote >= 0) info = UpdateInfo{remote, QString(), {}};
        QCOMPARE(QVCheckUpdateWindowController::Decide(local, info), view);
    }

    void checks_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<View>("view");
        QTest::newRow("new version")
            << Plist(
                   "<key>VersionCheck</key><string>7</string><key>Version</key><string>2.1</string>"
                   "<key>1</key><string>Reads more disks</string><key>2</key><string>A much longer "
                   "note that wraps onto more than one line in the narrow column of the window</string>")
            << View::HaveUpdate;
        // The local version in checks() is 6, so an equal number must not be offered as an update.
        QTest::newRow("same version")
            << Plist("<key>VersionCheck</key><integer>6</integer>") << View::NoUpdate;
        QTest::newRow("malformed") << QByteArray("<plist><dict><key>VersionCheck") << View::NoNetwork;
        // Version 9 would beat the local 6, so ending in NoNetwork shows that nothing of the
        // oversized answer was used.
        QTest::newRow("oversized") << Plist(
                                          "<key>VersionCheck</key><integer>9</integer><key>1</key><string>" +
                                          QByteArray(200000, 'z') + "</string>")
                                   << View::NoNetwork;
    }
    void checks()
    {
        QFETCH(QByteArray, body);
        QFETCH(View, view);
        Server server(m_cert, m_key);
        server.body = body;
        FakeServices fake;
        QVCheckUpdateWindowController::Config config;
        config.url = server.Url();
        config.localVersion = 6;
        config.extraCaCertificates = {m_cert};
        QVCheckUpdateWindowController window(fake.Services(), config);
        // Construction alone starts the check. Its answer can only come once the event loop runs,
        // so the first view is still in place here.
        QCOMPARE(window.currentView(), View::Checking);
        // The window is never shown, so isVisible() would be false throughout; isVisibleTo() tells
        // what would be seen if it were.
        QVERIFY(window.findChild<QWidget*>(QStringLiteral("checkProgressView"))->isVisibleTo(&window));
        // This wait runs the event loop, which drives both the window's request and the server in
        // the same thread. A blocking wait would keep the server from answering.
        QTRY_VERIFY_WITH_TIMEOUT(window.checkFinished(), 10000);
        QCOMPARE(window.currentView(), view);
        QCOMPARE(server.requests, 1);
        // Exactly one of the four views may be visible, the one that matches currentView().
        for (const char* name : {"checkProgressView", "noNetworkView", "noUpdateView", "haveUpdateView"})
            QCOMPARE(window.findChild<QWidget*>(QString::fromLatin1(name))->isVisibleTo(&window),
                     QByteArray(name) == QByteArray(view == View::NoNetwork  ? "noNetworkView"
                                                    : view == View::NoUpdate ? "noUpdateView"
                                                                             : "haveUpdateView"));
        if (view != View::HaveUpdate) return;
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("versionLabel"))->text(),
                 QStringLiteral("Version 2.1:"));
        const QList<QLabel*> rows = window.noteRows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]->text(), QStringLiteral("1:Reads more disks"));
        QCOMPARE(rows[0]->toolTip(), QStringLiteral("Reads more disks"));
        QVERIFY(rows[1]->text().startsWith(QLatin1String("2:A much longer")));
        // Row 1 at the top, each next one right below; at least 25 high, 380 wide.
        QCOMPARE(rows[0]->y(), 0);
        // The second row starts where the first ends, without a gap.
        QCOMPARE(rows[1]->y(), rows[0]->height());
        QCOMPARE(rows[0]->height(), 25);
        // The longer note wraps, so its row must grow beyond the single-line height.
        QVERIFY(rows[1]->height() > 25);
        QCOMPARE(rows[0]->width(), 380);
        // The notes area: at least 30 for each note.
        QVERIFY(window.showVersionScrollView()->height() >= 30 + rows[1]->height());
        window.updateClickHereAction();
        QCOMPARE(fake.opened.size(), 1);
    }

    void noConnectionOrUnsafeAddressGivesNoNetwork_data()
    {
        QTest::addColumn<QString>("url");
        // Port 1 on the local machine is expected to have no listener, so the connection fails
        // without leaving the machine.
        QTest::newRow("nothing listening") << QStringLiteral("https://127.0.0.1:1/version.plist");
        QTest::newRow("plain http") << QStringLiteral("http://127.0.0.1:1/version.plist");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        QTest::newRow("empty") << QString();
    }
    void noConnectionOrUnsafeAddressGivesNoNetwork()
    {
        QFETCH(QString, url);
        FakeServices fake;
        QVCheckUpdateWindowController::Config config;
        config.url = QUrl(url);
        QVCheckUpdateWindowController window(fake.Services(), config);
        QTRY_VERIFY_WITH_TIMEOUT(window.checkFinished(), 10000);
        QCOMPARE(window.currentView(), View::NoNetwork);
    }

    // The list is well formed and the server is the one checks() uses; only the extra authority is
    // left out of the configuration.
    void untrustedCertificateGivesNoNetwork()
    {
        Server server(m_cert, m_key);
        server.body = Plist("<key>VersionCheck</key><integer>9</integer>");
        FakeServices fake;
        QVCheckUpdateWindowController::Config config;
        config.url = server.Url();  // the test's authority is not given: verification fails
        QVCheckUpdateWindowController window(fake.Services(), config);
        QTRY_VERIFY_WITH_TIMEOUT(window.checkFinished(), 10000);
        QCOMPARE(window.currentView(), View::NoNetwork);
    }
};

// A main of its own is needed because the windows run under MyNSApplication. The font is fixed
// because the row heights and the wrapping in checks() depend on its metrics. The exit code is the
// number of failed tests.
int main(int argc, char** argv)
{
    MyNSApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    UpdateCheckTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "UpdateCheckTest.moc"
