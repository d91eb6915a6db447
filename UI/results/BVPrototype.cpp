#include "results/BVPrototype.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include "controls/NamedImage.h"
#include "results/BVPrototypeDelegate.h"
#include "results/BVView.h"

namespace {

// Made once and kept for the rest of the process, as the grid shares it between its items.
BVView* g_sharedView = nullptr;

}  // namespace

BVPrototype::BVPrototype(QObject* parent, FileRefBridge bridge) : QObject(parent), m_bridge(std::move(bridge))
{
}

BVView* BVPrototype::SharedView()
{
    return g_sharedView;
}

void BVPrototype::loadView()
{
    if (!g_sharedView) g_sharedView = new BVView(QRect(), nullptr, m_bridge);
    if (m_delegate && m_delegate->viewLoadCnt() != 0)
        m_view = new BVView(QRect(), nullptr, m_bridge);
    else
        m_view = g_sharedView;
    m_view->setDelegate(this);
}

void BVPrototype::setRepresentedObject(qint64 fileRef)
{
    if (!m_view) loadView();
    if (!m_delegate || m_delegate->viewLoadCnt() == 0) {
        m_view->hide();
        return;
    }
    if (fileRef == 0) return;
    m_view->setListData(fileRef);
    // The "logo" until the thumbnail is made, on a pool thread (reading and decoding may take long);
    // it is shown only if the cell still shows the same file.
    m_view->imageView->setPixmap(QPixmap::fromImage(NamedImage(QStringLiteral("logo"))));
    QPointer<BVView> view(m_view);
    auto thumbnail = m_bridge.thumbnail;
    // The reference belongs to the trees of now: the bridge reads nothing once a new scan freed them.
    const uint64_t trees = m_bridge.treeGeneration ? m_bridge.treeGeneration() : 0;
    if (thumbnail) {
        QThreadPool::globalInstance()->start([view, fileRef, thumbnail, trees] {
            const QImage image = thumbnail(fileRef, trees);
            if (image.isNull()) return;
            QMetaObject::invokeMethod(qApp, [view, fileRef, image] {
                if (!view || view->listData() != fileRef) return;
                view->imageView->setPixmap(
                    QPixmap::fromImage(image).scaled(90, 55, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            });
        });
    }
    const QString name = m_bridge.fileName(fileRef);
    m_view->titleLabel->setText(name);
    m_view->titleLabel->setToolTip(name);
    m_view->showCheckState(m_bridge.fileState(fileRef) == 2 ? 2 : 0);
    m_view->deleteImageView->setVisible(m_bridge.isDeleted(fileRef));
}

void BVPrototype::reLoadItemData()
{
    if (m_delegate) m_delegate->reLoadCollectionViewData();
}
