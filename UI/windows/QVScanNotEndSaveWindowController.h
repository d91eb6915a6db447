#pragma once
// The window that reports a recovery the user stopped: how many files were recovered and the
// destination folder as a link, OK.

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>

#include "windows/RecoveryOutcome.h"

class QLabel;
class QPushButton;

class QVScanNotEndSaveWindowController : public QDialog {
    Q_OBJECT
public:
    using Opener = std::function<void(const QString&)>;

    explicit QVScanNotEndSaveWindowController(QWidget* parent = nullptr, Opener opener = {});

    // Formats the message with the exact count and keeps both; the labels follow (setup).
    void changeRecoveryFilesPoint(uint64_t files, const QString& savePath);
    // The same with what the recovery did: the counts, the folder holding the copies (the link opens
    // it; the destination when empty) and the incomplete files on demand.
    void setOutcome(const RecoveryOutcome& outcome, const QString& savePath);
    void setup();
    void okButtonAction();
    void closeWindow();
    void jumpToSavePath();
    QString message() const { return m_str; }

    QLabel* showRecoveryNoteLabel = nullptr;
    QPushButton* okButton = nullptr;
    QLabel* savePathLabel = nullptr;

protected:
    void reject() override { closeWindow(); }
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_savePtahStr;
    QString m_str;
    Opener m_opener;
    class QVBoxLayout* m_listLayout = nullptr;
};
