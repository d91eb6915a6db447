#pragma once
// A read-only text whose runs may carry links: the pointing-hand cursor over a link, and a click
// hands the address of the link nearest the click to the owner's callback. Texts are plain runs; the
// field makes its own markup, so no text can bring markup of its own.

#include <QLabel>
#include <QList>
#include <QRectF>
#include <QUrl>
#include <functional>
#include <memory>

class QTextDocument;

class HyperlinkTextField : public QLabel {
    Q_OBJECT
public:
    struct Run {
        QString text;
        QUrl link;  // empty: no link
    };
    struct HyperlinkInfo {
        int start = 0;  // the link's characters in the whole text
        int length = 0;
        QUrl url;
        QRectF rect;  // one rectangle the link's characters take
    };

    explicit HyperlinkTextField(QWidget* parent = nullptr);

    void setRuns(const QList<Run>& runs);
    QList<Run> runs() const { return m_runs; }

    std::function<void(const QString&)> hyperlinkBlock() const { return m_hyperlinkBlock; }
    void setHyperlinkBlock(std::function<void(const QString&)> block) { m_hyperlinkBlock = std::move(block); }

    // One entry per rectangle a link takes; empty when the text has no link.
    QList<HyperlinkInfo> hyperlinkInfos() const;
    // The text laid out as the field shows it.
    std::unique_ptr<QTextDocument> textView() const;
    // What a click at a point in the field does: the address handed on, or "" when none.
    QString linkForPoint(const QPointF& point) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QList<Run> m_runs;
    std::function<void(const QString&)> m_hyperlinkBlock;
};
