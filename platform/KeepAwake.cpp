/*
 * Holds the inhibitor as an open descriptor: m_fd is -1 or a descriptor this object owns. Starting
 * the timer makes a first attempt at once, later ticks try again only while m_fd is -1, and
 * stopping closes the descriptor, which releases the inhibitor. The later ticks need a running
 * event loop.
 */
#include "platform/KeepAwake.h"

#include <unistd.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDebug>

KeepAwake::KeepAwake(std::function<int()> take, QObject* parent)
    : QObject(parent), m_take(take ? std::move(take) : std::function<int()>(&KeepAwake::TakeLogindInhibitor))
{
    m_timer.setInterval(kIntervalMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &KeepAwake::OnKeepAwakeTimer);
}

KeepAwake::~KeepAwake()
{
    StopKeepAwakeTimer();
}

int KeepAwake::TakeLogindInhibitor()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return -1;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << QStringLiteral("Kestrova Data Recovery")
         << QStringLiteral("Recovering files") << QStringLiteral("block");
    // This blocks the calling thread, for up to five seconds if logind does not answer.
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid() || !reply.value().isValid()) return -1;
    // The reply's descriptor closes with it: keep a duplicate.
    return dup(reply.value().fileDescriptor());
}

void KeepAwake::StartKeepAwakeTimer()
{
    if (m_timer.isActive()) return;
    m_timer.start();
    OnKeepAwakeTimer();
}

void KeepAwake::OnKeepAwakeTimer()
{
    ++m_ticks;
    if (m_fd >= 0) return;
    m_fd = m_take();
    // Stopping does not clear m_warned, so failure is logged once per object although the attempts
    // go on.
    if (m_fd < 0 && !m_warned) {
        m_warned = true;
        qInfo("keep-awake: no logind inhibitor to be had; the machine may sleep while the application runs");
    }
}

void KeepAwake::StopKeepAwakeTimer()
{
    m_timer.stop();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}
