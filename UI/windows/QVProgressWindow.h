#pragma once
// The application-modal window that follows the saving (or loading) of a scan result: a bar that only
// moves forward, and 0.5 s after the bridge announced the end ("QueryProgressFinish") the session
// ends, after a failure alert when the result code was not 0.

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QTimer;

class QVProgressWindow : public QDialog {
    Q_OBJECT
public:
    // Fills total, current and result code of the save (true) or of the load (false).
    using ProgressSource = std::function<void(uint64_t* total, uint64_t* current, int64_t* code, bool save)>;
    // Shows the failure alert and returns when the user has answered.
    using FailureAlert = std::function<void(QWidget* parent)>;

    // strPostName: the progress notification to follow ("QueryProgressInfo" for a save). Without a
    // source the bridge is asked; without an alert the application's one is shown.
    QVProgressWindow(const QString& strPostName, bool bSave, QWidget* parent = nullptr,
                     ProgressSource source = {}, FailureAlert alert = {});

    QString strPostName() const { return m_strPostName; }
    bool bSave() const { return m_bSave; }
    // Non-zero when the operation ended without error.
    int32_t getResult() const { return m_bSuccess ? 1 : 0; }
    bool finished() const { return m_bFinish; }
    // While set, the close button asks nothing of the running operation and does nothing: a save
    // that is not followed any more could still be reading a result a new scan frees.
    void setCloseBlockedUntilFinished(bool blocked) { m_closeBlocked = blocked; }
    // The time between the end's announcement and the closing (0.5 s; tests shorten it).
    void setFinishDelayMs(int ms);

    void changeProgressValue();
    void ProgressFinish();
    void onTimer();
    void closeWindow();
    // The percentage of the two counts, a total of 0 counted as 1.
    static double Percent(uint64_t total, uint64_t current);

    QLabel* title = nullptr;
    QLabel* Description = nullptr;
    QProgressBar* progress = nullptr;
    QWidget* titleBarView = nullptr;
    QLabel* aTitleLabel = nullptr;

signals:
    // "ShowDetailWindow": a load ended well.
    void showDetailWindow();

protected:
    void reject() override { closeWindow(); }

private:
    QString m_strPostName;
    bool m_bSave = true;
    ProgressSource m_source;
    FailureAlert m_alert;
    bool m_bSuccess = false;
    bool m_bFinish = false;
    bool m_closeBlocked = false;
    bool m_listening = true;
    double m_shown = 0.0;
    QTimer* m_timer = nullptr;
    int m_delayMs = 500;
};
