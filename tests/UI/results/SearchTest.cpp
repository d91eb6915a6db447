// The search's text cleaning and its one-search-at-a-time rule with the follow-up search, against a
// scripted bridge whose searches end when the test says so; and the search box.
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "results/NewSearchTextField.h"
#include "results/NewSearchTextFieldDelegate.h"
#include "results/SearchSession.h"

namespace {

// The bridge's flag and key, as QVUIController keeps them.
struct ScriptedBridge {
    bool running = false;
    QString key;
    QStringList started;
    int stops = 0;
    // The three callables read the key, start a search and stop one. They capture this, so the
    // ScriptedBridge must outlive the session and must not be moved or copied while a session uses
    // it.
    SearchSession::Bridge Bridge()
    {
        return {[this] { return key; },
                [this](const QString& k) {
                    // The refusal comes before any assignment, so a refused start leaves key and
                    // started as they were, and the tests can read from started which searches
                    // really began.
                    if (running) return 0;
                    running = true;
                    key = k;
                    started << k;
                    return 1;
                },
                [this] { running = false, ++stops; }};
    }
};

struct Keys : NewSearchTextFieldDelegate {
    // An entry without a value means the box asked for no search, which is kept apart from a
    // search for some text.
    QList<std::optional<QString>> keys;
    void doSearchWithKey(const std::optional<QString>& key) override { keys << key; }
};

}  // namespace

class SearchTest : public QObject {
    Q_OBJECT
private slots:
    void cleaning_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("key");
        QTest::newRow("word") << "a"
                              << "a";
        QTest::newRow("one space each side") << " a "
                                             << "a";
        // One space comes off the front, not the whole run: two spaces before the letter leave
        // one.
        QTest::newRow("two before keep one") << "  a"
                                             << " a";
        // One space goes from each end, so three become one, and that one still counts as text to
        // search for.
        QTest::newRow("three spaces") << "   "
                                      << " ";
        QTest::newRow("inner runs stay") << "a  b"
                                         << "a  b";
        // U+00C2 is what the first UTF-8 byte of a no-break space looks like when read as Latin-1.
        // The letter and the two spaces after it are expected to come down to one plain space.
        QTest::newRow("mangled no-break space") << QStringLiteral("a\u00C2  b") << "a b";
        QTest::newRow("mangled twice") << QStringLiteral("\u00C2\u00C2    x") << " x";
        // A real U+00A0 at the edge is dropped just as a plain space is.
        QTest::newRow("no-break space") << QStringLiteral("\u00A0jpg") << "jpg";
        QTest::newRow("empty") << ""
                               << "";
    }
    void cleaning()
    {
        QFETCH(QString, typed);
        QFETCH(QString, key);
        QCOMPARE(GetSearchText(typed), key);
    }

    void oneOrTwoSpacesAndTheSameKeyStartNothing()
    {
        ScriptedBridge bridge;
        SearchSession session(bridge.Bridge());
        QVERIFY(!session.KeyFor(QStringLiteral(" ")));
        QVERIFY(!session.KeyFor(QStringLiteral("  ")));
        QCOMPARE(session.KeyFor(QStringLiteral("   ")), std::optional<QString>(QStringLiteral(" ")));
        // The bridge's key starts as a null QString, and Qt compares null and empty strings as
        // equal, so empty text is no change.
        QVERIFY(!session.KeyFor(QString()));  // no key in force equals the empty text
        QVERIFY(session.Start(*session.KeyFor(QStringLiteral("doc"))));
        // The accepted start made "doc" the bridge's key. The trailing space is cleaned away, so
        // the text equals the key in force and gives nothing to start.
        QVERIFY(!session.KeyFor(QStringLiteral("doc ")));
    }

    void aTextTypedDuringASearchIsSearchedWhenItReports()
    {
        ScriptedBridge bridge;
        SearchSession session(bridge.Bridge());
        QVERIFY(session.Start(*session.KeyFor(QStringLiteral("a"))));
        // The second letter while "a" runs: refused; lastSearchStr keeps the running key.
        QVERIFY(!session.Start(*session.KeyFor(QStringLiteral("ab"))));
        QCOMPARE(session.lastSearchStr(), std::optional<QString>(QStringLiteral("a")));
        QCOMPARE(bridge.started, QStringList{QStringLiteral("a")});
        // "a" reports; the field holds "ab": the follow-up starts at once.
        QCOMPARE(session.Reported(QStringLiteral("ab")), std::optional<QString>(QStringLiteral("ab")));
        QCOMPARE(bridge.started, (QStringList{QStringLiteral("a"), QStringLiteral("ab")}));
        // The bridge refuses a start while running is set, so the follow-up can begin only if the
        // session stops the finished search first.
        QVERIFY(bridge.running);
        // "ab" reports with the field unchanged: nothing further.
        QVERIFY(!session.Reported(QStringLiteral("ab ")));
        QVERIFY(!bridge.running);
        // Each of the two reports stops its search once, including the one that goes on to start
        // "ab".
        QCOMPARE(bridge.stops, 2);
        QCOMPARE(bridge.started.size(), 2);
    }

    void searchBoxSearchesOnReturnAndClearsWithNone()
    {
        NewSearchTextField box;
        Keys keys;
        box.setSearchDelegate(&keys);
        // isVisible() is false for a child of a hidden window, so the clear button checks need the
        // box shown.
        box.show();
        QTest::keyClicks(box.textField, QStringLiteral("jpg"));
        QVERIFY(box.clearButton->isVisible());
        // Typing alone sends nothing to the delegate; the search waits for Return.
        QVERIFY(keys.keys.isEmpty());
        QTest::keyClick(box.textField, Qt::Key_Return);
        QCOMPARE(keys.keys, (QList<std::optional<QString>>{QStringLiteral("jpg")}));
        box.clearButton->click();
        QVERIFY(!box.clearButton->isVisible());
        QCOMPARE(box.textField->text(), QString());
        QCOMPARE(keys.keys.size(), 2);
        // Clearing sends an absent key, not an empty string.
        QVERIFY(!keys.keys.back());
        box.clearButton->click();  // already empty: no search
        QCOMPARE(keys.keys.size(), 2);
        // Deleting the last letter by keyboard counts as clearing and adds a third entry. The "x"
        // itself was never sent, because Return was not pressed.
        QTest::keyClicks(box.textField, QStringLiteral("x"));
        QTest::keyClick(box.textField, Qt::Key_Backspace);
        QCOMPARE(keys.keys.size(), 3);
        QVERIFY(!keys.keys.back());
        box.setEnabled(false);
        QVERIFY(!box.textField->isEnabled() && !box.searchButton->isEnabled());
    }
};

QTEST_MAIN(SearchTest)
#include "SearchTest.moc"
