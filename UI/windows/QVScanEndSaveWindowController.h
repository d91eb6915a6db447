#pragma once
// The window that reports a recovery run to its end: heading, message, the destination folder as an
// underlined link that opens it in the file manager, three share links, OK.

#include <QDialog>
#include <QString>

#include <functional>

#include "windows/RecoveryOutcome.h"

class QLabel;
class QPushButton;

class QVScanEndSaveWindowController : public QDialog {
    Q_OBJECT
public:
    // Opens a folder path or an address; by default as the invoking user (QVOpenAsUser).
    using Opener = std::function<void(const QString&)>;

    explicit QVScanEndSaveWindowController(const QString& savePathStr, QWidget* parent = nullptr,
                                           Opener opener = {});

    QString savePathStr() const { return m_savePathStr; }
    // Says what the recovery did and makes the link open the folder that holds the copies.
    void setOutcome(const RecoveryOutcome& outcome);
    void okButtonAction();
    void closeWindow();
    void jumpToSavePath();
    void facebookButtonAction();
    void twitterButtonAction();
    void googleAddButtonAction();
    // The Twitter address is percent-escaped as UTF-8 before it is opened; the others are used as
    // they are.
    static QString ShareAddress(const QString& key, const QString& address);

    QLabel* recoveryEndTitle = nullptr;
    QLabel* recoveryEndNode = nullptr;
    QLabel* savePathLabel = nullptr;
    QPushButton* okButton = nullptr;

protected:
    void reject() override { closeWindow(); }
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OpenShare(const QString& key);

    QString m_savePathStr;
    Opener m_opener;
    class QVBoxLayout* m_listLayout = nullptr;
};

// The folder link of both end windows: the path as the whole text, 12 points, RGB (24, 90, 166),
// underlined, plain text, the path as tool tip, a pointing hand.
void StyleSavePathLink(QLabel* label, const QString& path);
