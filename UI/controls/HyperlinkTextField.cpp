/*
 * Shows runs of text, some with links, and works out which link lies at a point. QLabel paints the
 * HTML that setRuns builds, while hit-testing uses a separate QTextDocument made from the same
 * runs with the label's font and contents width. Links are found by character offsets into the
 * joined run texts, so runs must be walked in the same order everywhere. The document is rebuilt
 * at each query and thus follows the present size.
 */
#include "controls/HyperlinkTextField.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

HyperlinkTextField::HyperlinkTextField(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setOpenExternalLinks(false);
    // Without tracking, moves arrive only while a button is held, and the cursor would not change
    // on hover.
    setMouseTracking(true);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setContentsMargins(0, 0, 0, 0);
}

void HyperlinkTextField::setRuns(const QList<Run>& runs)
{
    m_runs = runs;
    QString html;
    for (const Run& run : runs) {
        // Escaped so that a text such as "a<b" appears as written instead of being read as markup.
        const QString text = run.text.toHtmlEscaped();
        if (run.link.isEmpty()) {
            html += text;
        } else {
            // The two-argument arg() replaces both markers in one pass; in chained calls a "%20"
            // in the address could be taken for a marker.
            html += QStringLiteral("<a href=\"%1\">%2</a>")
                        .arg(QString::fromUtf8(run.link.toEncoded()).toHtmlEscaped(), text);
        }
    }
    setText(html);
}

std::unique_ptr<QTextDocument> HyperlinkTextField::textView() const
{
    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(font());
    // The default margin would shift the layout against the label's contents rectangle.
    document->setDocumentMargin(0);
    QTextCursor cursor(document.get());
    for (const Run& run : m_runs) cursor.insertText(run.text);
    document->setTextWidth(contentsRect().width());
    return document;
}

QList<HyperlinkTextField::HyperlinkInfo> HyperlinkTextField::hyperlinkInfos() const
{
    QList<HyperlinkInfo> infos;
    const std::unique_ptr<QTextDocument> document = textView();
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    int start = 0;
    for (const Run& run : m_runs) {
        const int length = static_cast<int>(run.text.size());
        if (!run.link.isEmpty() && length > 0) {
            // The rectangles of the run, one per line it spans.
            for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
                const QRectF blockRect = layout->blockBoundingRect(block);
                QTextLayout* lines = block.layout();
                for (int i = 0; i < lines->lineCount(); ++i) {
                    const QTextLine line = lines->lineAt(i);
                    const int lineStart = block.position() + line.textStart();
                    const int lineEnd = lineStart + line.textLength();
                    const int from = std::max(start, lineStart);
                    const int to = std::min(start + length, lineEnd);
                    if (from >= to) continue;
                    // cursorToX counts from the start of the block, while from and to count from
                    // the start of the document.
                    const qreal x1 = line.cursorToX(from - block.position());
                    const qreal x2 = line.cursorToX(to - block.position());
                    infos.append(
                        {start, length, run.link,
                         QRectF(blockRect.x() + x1, blockRect.y() + line.y(), x2 - x1, line.height())});
                }
            }
        }
        // Runs without a link advance the offset too, or later links would be placed too early.
        start += length;
    }
    return infos;
}

QString HyperlinkTextField::linkForPoint(const QPointF& point) const
{
    const std::unique_ptr<QTextDocument> document = textView();
    const QPointF inText = point - QPointF(contentsRect().topLeft());
    // The point is first made relative to the contents rectangle. FuzzyHit gives the nearest
    // position, so a click beside a line still resolves to a character.
    const int index = document->documentLayout()->hitTest(inText, Qt::FuzzyHit);
    if (index < 0) return {};
    for (const HyperlinkInfo& info : hyperlinkInfos()) {
        if (index >= info.start && index < info.start + info.length)
            return QString::fromUtf8(info.url.toEncoded());
    }
    return {};
}

void HyperlinkTextField::mousePressEvent(QMouseEvent* event)
{
    // The click is the field's alone: no selection or drag starts.
    event->accept();
    const QString link = linkForPoint(event->position());
    // Calling an empty std::function would throw, so a field without a callback ignores the click.
    if (!link.isEmpty() && m_hyperlinkBlock) m_hyperlinkBlock(link);
}

void HyperlinkTextField::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF inText = event->position() - QPointF(contentsRect().topLeft());
    bool overLink = false;
    // The cursor goes by the links' exact rectangles, not by the nearest character as a click
    // does.
    for (const HyperlinkInfo& info : hyperlinkInfos()) overLink = overLink || info.rect.contains(inText);
    setCursor(overLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QLabel::mouseMoveEvent(event);
}
