#pragma once
// Keeps the machine from going to sleep while the application runs: a logind "idle:sleep" inhibitor
// taken over the system D-Bus and held (its descriptor open) while the keep-awake timer runs, renewed
// at every tick of the 30-second timer should it have been lost. Where there is no logind it logs once
// and the application goes on without it.

#include <QObject>
#include <QTimer>
#include <functional>

class KeepAwake : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMilliseconds = 30000;

    // take: asks for the inhibitor and answers its descriptor, or -1. Tests pass their own.
    explicit KeepAwake(std::function<int()> take = {}, QObject* parent = nullptr);
    ~KeepAwake() override;

    // Fires at once, then every 30 s.
    void StartKeepAwakeTimer();
    void StopKeepAwakeTimer();
    bool IsRunning() const { return m_timer.isActive(); }
    bool HoldsInhibitor() const { return m_fd >= 0; }
    int Ticks() const { return m_ticks; }

    // The logind inhibitor: the descriptor, or -1 where there is no system bus or no logind.
    static int TakeLogindInhibitor();

public slots:
    void OnKeepAwakeTimer();

private:
    std::function<int()> m_take;
    QTimer m_timer;
    int m_fd = -1;
    int m_ticks = 0;
    bool m_warned = false;
};
