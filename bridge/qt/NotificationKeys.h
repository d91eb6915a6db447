#pragma once
// The names of the notifications posted through QVUINotifier. Poster and listener must agree byte for
// byte, so each name is spelt here once; the bytes are the ones the windows have always used.

#include <QString>

namespace NotificationKeys {

// Scan progress (quick scan, deep scan and a loaded result), asked for anew on each one.
inline const QString kNormalScanValue = QStringLiteral("NormalScanValue");
// Media came or went; a removal from the media monitor carries {"USBPath", "KernelName"}.
inline const QString kRefreshAttachDevice = QStringLiteral("RefreshAttachDevice");
inline const QString kRefreshDetachDevice = QStringLiteral("RefreshDetachDevice");
// The device lists are ready after start-up.
inline const QString kInitFinished = QStringLiteral("aInitFinished");
// A search round ended; the page rebuilds the tree of its mode.
inline const QString kDoSearchValue = QStringLiteral("DoSearchValue");
inline const QString kDoSearchFinished = QStringLiteral("DoSearchFinished");
// Recovery progress.
inline const QString kDoRecovery = QStringLiteral("DoRecovery");
inline const QString kRefreshTableView = QStringLiteral("RefreshTableView");
// Saving a result: its progress, and its end.
inline const QString kQueryProgressInfo = QStringLiteral("QueryProgressInfo");
inline const QString kQueryProgressFinish = QStringLiteral("QueryProgressFinish");
// A loaded result is ready to be shown.
inline const QString kShowDetailWindow = QStringLiteral("ShowDetailWindow");
// The language changed: the application menu follows.
inline const QString kSetLanguageMenu = QStringLiteral("SetLanguageMenu");
inline const QString kAppWillTerminate = QStringLiteral("appWillTerminate");

}  // namespace NotificationKeys
