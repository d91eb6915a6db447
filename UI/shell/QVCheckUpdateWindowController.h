#pragma once
// The update check window. It fetches the maker's version list (the setting IniURL, https only, at
// most 64 KiB, 5 s without data ends it), compares its VersionCheck with the local settings file's and
// shows one of: no network (also when the answer cannot be read: nothing is reported as up to date
// that was not checked), no update, or the offered version with its numbered change notes and a link
// to the download page (UpdateURL, opened for the user). Nothing fetched is ever run or stored; the
// answer is only read as a property list of texts and numbers. The check runs once per window, while
// the window shows "checking".

#include <QDialog>
#include <QSslCertificate>
#include <QUrl>

#include <optional>

#include "shell/ShellServices.h"

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QScrollArea;

// The version list as the window uses it.
struct UpdateInfo {
    qint64 versionCheck = 0;
    QString version;
    QStringList notes;  // notes 1, 2 … in order, up to the first missing one
};

class QVCheckUpdateWindowController : public QDialog {
    Q_OBJECT
public:
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;
    static constexpr int kMaxNotes = 100;
    static constexpr int kMaxNoteChars = 4096;
    static constexpr int kTimeoutMilliseconds = 5000;

    struct Config {
        QUrl url;                 // the version list
        qint64 localVersion = 0;  // VersionCheck of the local settings file
        int timeoutMilliseconds = kTimeoutMilliseconds;
        QList<QSslCertificate> extraCaCertificates;  // tests: their own authority
        // The application's: IniURL and the settings file's VersionCheck.
        static Config FromSettings();
    };
    enum class View { Checking, NoNetwork, NoUpdate, HaveUpdate };

    QVCheckUpdateWindowController(const ShellServices& services, const Config& config,
                                  QWidget* parent = nullptr);
    ~QVCheckUpdateWindowController() override;

    // The answer read as a version list: a dictionary whose VersionCheck is an integer or a text
    // holding one (else 0), Version a text, and the notes texts under "1", "2" …; none for anything
    // larger than the cap or that is no property-list dictionary.
    static std::optional<UpdateInfo> ParseUpdateList(const QByteArray& bytes);
    // Which view a result gives.
    static View Decide(qint64 localVersion, const std::optional<UpdateInfo>& remote);
    // The height a text needs wrapped at width in font.
    static double heightForStringDrawing(const QString& text, const QFont& font, double width);

    View currentView() const { return m_view; }
    bool checkFinished() const { return m_view != View::Checking; }
    // The note rows shown, top first.
    QList<QLabel*> noteRows() const;
    QWidget* showVersionScrollView() const { return m_showVersionScrollView; }

    void getVersionChange();
    void whatIsNewVersionDiff(const std::optional<UpdateInfo>& remote);
    void updateClickHereAction();
    void closeWindow();

    // Escape and the title bar's close button.
    void reject() override { closeWindow(); }

signals:
    void checkDone();

private:
    void ShowView(View view);
    void OnFinished();

    ShellServices m_services;
    Config m_config;
    View m_view = View::Checking;
    QNetworkAccessManager* m_network = nullptr;
    QNetworkReply* m_reply = nullptr;
    bool m_oversized = false;
    QWidget* m_checkProgressView = nullptr;
    QWidget* m_noNetworkView = nullptr;
    QWidget* m_noUpdateView = nullptr;
    QWidget* m_haveUpdateView = nullptr;
    QLabel* m_versionLabel = nullptr;
    QWidget* m_showVersionScrollView = nullptr;
    QScrollArea* m_changeValueScrollView = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QWidget* m_titleBarView = nullptr;
};
