#pragma once
// The item prototype of the thumbnail grid: it gives each item its cell (BVView) and fills the cell
// from the file reference it represents. While its owner reports no loaded item views (viewLoadCnt
// 0) the cell is the one shared cell and stays hidden.

#include <QImage>
#include <QObject>
#include <QString>

#include "results/BVViewDelegate.h"
#include "results/FileRefBridge.h"

class BVView;
class BVPrototypeDelegate;

class BVPrototype : public QObject, public BVViewDelegate {
    Q_OBJECT
public:
    explicit BVPrototype(QObject* parent = nullptr, FileRefBridge bridge = DefaultFileRefBridge());

    void setDelegate(BVPrototypeDelegate* delegate) { m_delegate = delegate; }
    BVPrototypeDelegate* delegate() const { return m_delegate; }
    QImage image() const { return m_image; }
    void setImage(const QImage& image) { m_image = image; }
    QString titleStr() const { return m_titleStr; }
    void setTitleStr(const QString& title) { m_titleStr = title; }

    void loadView();
    void setRepresentedObject(qint64 fileRef);
    void reLoadItemData() override;
    BVView* view() const { return m_view; }
    // The process's one shared cell (made by the first loadView).
    static BVView* SharedView();

private:
    FileRefBridge m_bridge;
    BVPrototypeDelegate* m_delegate = nullptr;
    BVView* m_view = nullptr;
    QImage m_image;
    QString m_titleStr;
};
