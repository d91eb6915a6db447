#pragma once
// The application-modal window that follows a recovery: a bar, the name of the file being written, a
// stop button with a confirmation, and the out-of-space view when the bridge reports a failed write.
// It observes "DoRecovery" itself and asks for the numbers each time; pause, resume and stop go to
// the delegate. One of its three views shows at a time.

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

class QVShowScanProgressWindowController : public QDialog {
    Q_OBJECT
public:
    // Fills total, current and result code and answers the name of the file being written.
    using ProgressSource = std::function<QString(uint64_t* total, uint64_t* current, int64_t* code)>;
    enum class View { kProgress, kStopConfirmation, kOutOfSpace };

    // Without a source the bridge's recovery progress is asked.
    explicit QVShowScanProgressWindowController(QWidget* parent = nullptr, ProgressSource source = {});
    ~QVShowScanProgressWindowController() override;

    void setDelegate(QVShowScanProgressWindowControllerDelegate* delegate) { m_delegate = delegate; }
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

protected:
    // The title bar's close button and Escape ask first, as the stop button does: a window that went
    // away without telling the page would leave the recovery unfollowed.
    void reject() override;

private:
    void Show(View view);
    void Tell(int32_t code);

    ProgressSource m_source;
    QVShowScanProgressWindowControllerDelegate* m_delegate = nullptr;
    View m_view = View::kProgress;
    double m_percent = 0.0;
};
