#pragma once
// The welcome page of the older page sequence: a title, a description, an information button that
// tells the delegate, and an icon that opens the application's page (as the invoking user). Nothing in
// the application shows it.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

class QVComeInViewControllerDelegate {
public:
    virtual ~QVComeInViewControllerDelegate() = default;
    virtual void InfoButtonClick(QObject* sender) = 0;
};

class QVComeInViewController : public QWidget {
    Q_OBJECT
public:
    using Opener = std::function<void(const QString&)>;
    explicit QVComeInViewController(QWidget* parent = nullptr, Opener opener = {});

    void setDelegate(QVComeInViewControllerDelegate* delegate) { m_delegate = delegate; }
    void InfoButtonClick(QObject* sender);
    void iconButtonAction();

    QLabel* imageView = nullptr;
    QLabel* blowTitleLabel = nullptr;
    QLabel* blowNodeLabel = nullptr;
    QPushButton* infoButton = nullptr;
    QPushButton* iconButton = nullptr;

private:
    QVComeInViewControllerDelegate* m_delegate = nullptr;
    Opener m_opener;
};
