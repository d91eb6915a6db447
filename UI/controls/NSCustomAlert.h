#pragma once
// The application's own alert panel: an icon at the top left, a text column from x = 100 at least 345
// wide, and a row of buttons along the bottom, laid out by hand. Every button ends the panel with 1000
// plus its position; Return presses the first button and Escape the second.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <memory>

#include "controls/NSCustomAlertProtocol.h"

class NSCustomWindow;
class QPushButton;

class NSCustomAlert : public QObject, public NSCustomAlertProtocol {
    Q_OBJECT
public:
    // Fixed geometry of the panel, in points.
    static constexpr int kMargin = 20;
    static constexpr int kTextLeft = 100;
    static constexpr int kMinTextWidth = 345;
    static constexpr int kExtraWidth = 120;
    static constexpr int kGap = 10;
    static constexpr int kIconSize = 64;
    static constexpr int kMinButtonWidth = 75;
    static constexpr int kButtonExpansion = 10;
    static constexpr int kFactoryMeasureWidth = 145;
    static constexpr int kFactoryCustomAbove = 220;

    NSCustomAlert();
    ~NSCustomAlert() override;

    // The application's factory: an alert with styled message and informative texts.
    static std::unique_ptr<NSCustomAlert> createAlertForAttributeMessageText(const StyledText& message,
                                                                             const StyledText& info);
    // For plain texts: the toolkit's message box, or this panel when the texts, measured at a width
    // of 145 points, are taller than 220 points together.
    static std::unique_ptr<NSCustomAlertProtocol> createAlertForMessageText(const QString& message,
                                                                            const QString& info);
    // A panel with nothing set; the error text is not read.
    static std::unique_ptr<NSCustomAlert> alertWithError(const QString& error);
    static StyledText createStyledText(const QString& text, qreal fontSize, bool makeBold);
    static QLabel* createTextField(const StyledText& text);
    static QCheckBox* createSuppressionButton();
    static QImage resizeImage(const QImage& image, const QSize& size);

    QString messageText() const override { return m_messageText; }
    void setMessageText(const QString& text) override { m_messageText = text; }
    QString informativeText() const override { return m_informativeText; }
    void setInformativeText(const QString& text) override { m_informativeText = text; }
    StyledText attributedMessageText() const { return m_attributedMessageText; }
    void setAttributedMessageText(const StyledText& text) { m_attributedMessageText = text; }
    StyledText attributedInformativeText() const { return m_attributedInformativeText; }
    void setAttributedInformativeText(const StyledText& text) { m_attributedInformativeText = text; }

    // The icon set, or, when none is set, a newly composed default icon.
    QImage icon() const override;
    void setIcon(const QImage& image) override;
    quint64 alertStyle() const override { return m_alertStyle; }
    void setAlertStyle(quint64 style) override { m_alertStyle = style; }
    bool showsSuppressionButton() const override { return m_showsSuppressionButton; }
    void setShowsSuppressionButton(bool shows) override { m_showsSuppressionButton = shows; }
    QCheckBox* suppressionButton() override;
    // Stored only.
    bool showsHelp() const { return m_showsHelp; }
    void setShowsHelp(bool shows) { m_showsHelp = shows; }
    QString helpAnchor() const { return m_helpAnchor; }
    void setHelpAnchor(const QString& anchor) { m_helpAnchor = anchor; }
    QObject* delegate() const { return m_delegate; }
    void setDelegate(QObject* delegate) { m_delegate = delegate; }
    QWidget* accessoryView() const { return m_accessoryView; }
    void setAccessoryView(QWidget* view) { m_accessoryView = view; }

    QAbstractButton* addButtonWithTitle(const QString& title) override;
    QList<QAbstractButton*> buttons() const override;

    // Builds and places every part of the panel; the two ways of showing it call it first.
    void layout();
    qint64 runModal() override;
    void beginSheetModalForWindow(QWidget* parent, std::function<void(qint64)> handler) override;
    QWidget* window() override;

    // The 64 x 64 icon for the alert's style: the image (or the application's icon) whole for
    // styles 0 and 1; for style 2 the caution sign with the image as a 32 x 32 badge at the bottom
    // right; empty for any other style.
    QImage alertIconFromImage(const QImage& image) const;
    // The width a push button needs for its title, before the alert widens it.
    static int FittedButtonWidth(const QFont& font, const QString& title);
    // Widens the button by twice the expansion, then to at least the minimum width.
    static void expandButtonSize(QWidget* button, int expandHorz, int minWidth);

    // The code a button ends the panel with: 1000 + its position, 0 for a foreign sender.
    qint64 codeForButton(const QObject* sender) const;

public slots:
    void buttonPressed();

private:
    void endWith(qint64 code);

    QPointer<QWidget> m_docWindow;
    std::unique_ptr<NSCustomWindow> m_panel;
    // Null once the panel is gone: a sheet's panel is also its window's child and goes with it.
    QPointer<NSCustomWindow> m_panelAlive;
    QPointer<QLabel> m_messageField;
    QPointer<QLabel> m_infoField;
    QPointer<QCheckBox> m_suppressionButton;
    QImage m_icon;
    QPointer<QLabel> m_imageView;
    QList<QPushButton*> m_buttons;
    bool m_showsHelp = false;
    bool m_showsSuppressionButton = false;
    QString m_messageText;
    QString m_informativeText;
    QString m_helpAnchor;
    quint64 m_alertStyle = kAlertStyleWarning;
    QPointer<QObject> m_delegate;
    QPointer<QWidget> m_accessoryView;
    StyledText m_attributedMessageText;
    StyledText m_attributedInformativeText;
    std::function<void(qint64)> m_sheetHandler;
};
