#pragma once
// The result browser's search, apart from its widgets: the cleaning of the typed text and the rule
// that one search runs at a time (the bridge's flag, set by a start and cleared once the page has
// read a search's results), with the follow-up search for what was typed meanwhile.

#include <QString>

#include <functional>
#include <optional>

// The text as it is searched: each "\u00C2  " (the two bytes of a no-break space read one by one,
// then a space) and each no-break space become one space, then one leading and one trailing space
// go. Runs of spaces inside stay.
QString GetSearchText(const QString& text);

class SearchSession {
public:
    // The bridge's side; by default QVUIController's search requests.
    struct Bridge {
        std::function<QString()> currentKey;
        // 1 when a search was started, 0 when one still runs.
        std::function<int(const QString& key)> start;
        std::function<void()> stop;
    };
    explicit SearchSession(Bridge bridge = {});

    // The key to search for the field's text, or none: exactly one or two spaces, or a key equal to
    // the one in force, start nothing.
    std::optional<QString> KeyFor(const QString& fieldText) const;
    // Asks the bridge; true when it started. A refused key leaves lastSearchStr at the running one.
    bool Start(const QString& key);
    // A search has reported and its results were read: the flag is cleared, and when the field now
    // holds another text that search starts (its key is answered).
    std::optional<QString> Reported(const QString& fieldText);

    std::optional<QString> lastSearchStr() const { return m_last; }

private:
    Bridge m_bridge;
    std::optional<QString> m_last;
};
