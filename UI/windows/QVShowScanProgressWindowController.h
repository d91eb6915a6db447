#pragma once
// The application-modal window that follows a recovery: a bar, the name of the file being written, a
// stop button with a confirmation, the out-of-space view when the bridge reports a failed write, and
// the view that says the disk stopped answering while the recovery is paused for it (Go on tries the
// disk again, Stop ends the recovery keeping what was copied). It observes "DoRecovery" itself and
// asks for the numbers each time; pause, resume and stop go to the delegate. One of its four views
// shows at a time.

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

class NSHoverableButton;
class QLabel;
class QProgressBar;
class QWidget;
class QVShowScanProgressWindowControllerDelegate;

// The sentence that says a disk stopped answering: since when (seconds since the epoch, shown as the
// local clock) and how many bytes could not be read. Scans and recoveries say it alike.
QString DeviceSilenceSentence(int64_t since, uint64_t bytes);

class QVShowScanProgressWindowController : public QDialog {
    Q_OBJECT
public:
    // Fills total, current and result code and answers the name of the file being written.
    using ProgressSource = std::function<QString(uint64_t* total, uint64_t* current, int64_t* code)>;
    // True while the recovery is paused because its disk stopped answering, with since when (seconds
    // since the epoch) and how many bytes the waiting read asks.
    using SilenceSource = std::function<bool(int64_t* since, uint64_t* bytes)>;
    enum class View { kProgress, kStopConfirmation, kOutOfSpace, kDeviceSilent };

    // Without a source the bridge's recovery progress is asked.
    explicit QVShowScanProgressWindowController(QWidget* parent = nullptr, ProgressSource source = {});
    ~QVShowScanProgressWindowController() override;

    void setDelegate(QVShowScanProgressWindowControllerDelegate* delegate) { m_delegate = delegate; }
    // Without one the bridge's recovery is asked.
    void setSilenceSource(SilenceSource source) { m_silence = std::move(source); }
    QVShowScanProgressWindowControllerDelegate* delegate() const { return m_delegate; }

    // The percentage from the two counts: 0 when either is 0.
    static double Percent(uint64_t total, uint64_t current);

    void recoveryNotification(const QString& key);
    void changeProgressValue(double percent, const QString& fileName);
    void setNoMemoryViewHidden();
    void stopProgressButtonAction();
    void noButtonAction();
    void yesButtonAction();
    void continueButtonAction();
    void cancelButtonAction();
    void silentGoOnButtonAction();
    void silentStopButtonAction();

    View view() const { return m_view; }
    double percent() const { return m_percent; }

    QLabel* scanningFileName = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* titleLabel = nullptr;
    NSHoverableButton* stopButton = nullptr;
    QWidget* recoveryProgressView = nullptr;
    QWidget* warningView = nullptr;
    QLabel* warningTitle = nullptr;
    QLabel* warningNode = nullptr;
    NSHoverableButton* yesButton = nullptr;
    NSHoverableButton* noButton = nullptr;
    QWidget* noMemoryView = nullptr;
    QLabel* noMemoryTitle = nullptr;
    QLabel* noMemoryNode = nullptr;
    NSHoverableButton* noMemoryContinueButton = nullptr;
    NSHoverableButton* noMemoryCancelButton = nullptr;
    QWidget* silentView = nullptr;
    QLabel* silentTitle = nullptr;
    NSHoverableButton* silentGoOnButton = nullptr;
    NSHoverableButton* silentStopButton = nullptr;

protected:
    // The title bar's close button and Escape ask first, as the stop button does: a window that went
    // away without telling the page would leave the recovery unfollowed.
    void reject() override;

private:
    void Show(View view);
    void Tell(int32_t code);

    ProgressSource m_source;
    SilenceSource m_silence;
    QVShowScanProgressWindowControllerDelegate* m_delegate = nullptr;
    View m_view = View::kProgress;
    double m_percent = 0.0;
};
