/*
 * Turns the search field's text into a key and starts or stops searches through a set of bridge
 * functions. KeyFor decides whether the text needs a new search, Start runs it, and Reported stops
 * the current one and follows up if the text has changed since.
 */
#include "results/SearchSession.h"

#include "controller/QVUIController.h"

QString GetSearchText(const QString& text)
{
    QString copy = text;
    const QString mangled = QStringLiteral("\u00C2  ");
    while (copy.contains(mangled)) copy.replace(mangled, QStringLiteral(" "));
    copy.replace(QChar(0x00A0), QLatin1Char(' '));
    // At most one space goes at each end, so two leading spaces leave one.
    if (!copy.isEmpty() && copy.front() == QLatin1Char(' ')) copy.remove(0, 1);
    if (!copy.isEmpty() && copy.back() == QLatin1Char(' ')) copy.chop(1);
    return copy;
}

SearchSession::SearchSession(Bridge bridge) : m_bridge(std::move(bridge))
{
    // Only functions the caller left empty get the real bridge.
    if (!m_bridge.currentKey) m_bridge.currentKey = &QVUIController::GetSearchString;
    if (!m_bridge.start)
        m_bridge.start = [](const QString& key) {
            return QVUIController::DoSearchWithString(key, NotificationKeys::kDoSearchValue);
        };
    if (!m_bridge.stop) m_bridge.stop = &QVUIController::StopSearch;
}

std::optional<QString> SearchSession::KeyFor(const QString& fieldText) const
{
    if (fieldText == QLatin1String(" ") || fieldText == QLatin1String("  ")) return std::nullopt;
    const QString key = GetSearchText(fieldText);
    if (key == m_bridge.currentKey()) return std::nullopt;
    return key;
}

bool SearchSession::Start(const QString& key)
{
    if (!m_bridge.start(key)) return false;
    // Kept only after a successful start, so a refused key does not count as searched.
    m_last = key;
    return true;
}

std::optional<QString> SearchSession::Reported(const QString& fieldText)
{
    // The stop comes before the comparison, so it happens even when the text is unchanged.
    m_bridge.stop();
    const QString key = GetSearchText(fieldText);
    if (m_last && key == *m_last) return std::nullopt;
    if (!Start(key)) return std::nullopt;
    return key;
}
