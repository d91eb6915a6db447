/*
 * Turns the counts of a finished recovery into one readable sentence, and gives an end window a
 * fold-out list of the incomplete files. The sentence is put together from localized parts, each
 * chosen by its count, and parts that don't apply are left out. The list is built once, hidden,
 * and its button only toggles it.
 */
#include "windows/RecoveryOutcome.h"

#include <QBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>

#include "controls/Localization.h"

namespace {

// A count of 1 takes its own text with no number put in; 0 and 2 upwards take the plural format.
QString Counted(uint64_t count, const char* oneKey, const char* manyKey)
{
    if (count == 1) return LocalizedStringOrKey(QString::fromLatin1(oneKey));
    QString format = LocalizedString(QString::fromLatin1(manyKey));
    // Without a place marker arg() would drop the number, so a translation lacking one is replaced
    // by the bare count.
    if (!format.contains(QLatin1String("%1"))) format = QStringLiteral("%1");
    return format.arg(static_cast<qulonglong>(count));
}

}  // namespace

QString RecoveryOutcomeSentence(const RecoveryOutcome& outcome)
{
    QString sentence = Counted(outcome.files, "PAGE_FOUR_RECOVERED_FILES_ONE", "PAGE_FOUR_RECOVERED_FILES");
    QStringList details;
    if (outcome.incomplete != 0) {
        details << Counted(outcome.incomplete, "PAGE_FOUR_RECOVERED_INCOMPLETE_ONE",
                           "PAGE_FOUR_RECOVERED_INCOMPLETE");
    }
    if (outcome.foundTwice != 0) {
        details << Counted(outcome.foundTwice, "PAGE_FOUR_RECOVERED_TWICE_ONE", "PAGE_FOUR_RECOVERED_TWICE");
    }
    if (!details.isEmpty()) sentence += QStringLiteral(" (%1)").arg(details.join(QStringLiteral(", ")));
    // Failed sectors alone add nothing: with incomplete = 0 and unreadableSectors = 8 the sentence
    // ends before this part.
    if (outcome.incomplete != 0 && outcome.unreadableSectors != 0) {
        QString failed = LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERED_DISK_FAILED"));
        if (!failed.contains(QLatin1String("%1"))) failed = QStringLiteral("%1");
        sentence += QStringLiteral(". ") + failed.arg(static_cast<qulonglong>(outcome.unreadableSectors));
    }
    return sentence;
}

void AddIncompleteFilesList(QWidget* window, QBoxLayout* layout, const QStringList& files)
{
    if (files.isEmpty()) return;
    auto* button =
        new QPushButton(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERED_SHOW_INCOMPLETE")), window);
    button->setObjectName(QStringLiteral("incompleteButton"));
    button->setCheckable(true);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    auto* list = new QPlainTextEdit(window);
    list->setObjectName(QStringLiteral("incompleteList"));
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Paths from a disk are shown as plain text.
    list->setPlainText(files.join(QLatin1Char('\n')));
    list->setFixedHeight(140);
    list->setVisible(false);
    layout->addWidget(button, 0, Qt::AlignLeft);
    layout->addWidget(list);
    QObject::connect(button, &QPushButton::toggled, window, [window, list](bool shown) {
        list->setVisible(shown);
        // Must follow setVisible: a hidden list takes no room in the layout's size hint, so the
        // fixed height is worked out anew on each toggle.
        window->setFixedHeight(window->sizeHint().height());
    });
}
