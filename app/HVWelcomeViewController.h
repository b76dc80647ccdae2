#pragma once
#include <QString>
#include <QWidget>

namespace Ui {
class HVWelcomeView;
}
class QLabel;

/// The "Gettting Started" page: an introduction and the state of the media folder.
class HVWelcomeViewController : public QWidget {
    Q_OBJECT
public:
    explicit HVWelcomeViewController(QWidget* parent = nullptr);
    ~HVWelcomeViewController() override;

    QWidget* view() { return this; }
    /// The media folder as it was when the page was made.
    const QString& mediaPath() const { return mediaPath_; }
    QLabel* mainPathStatus() const;
    /// "RunningDot" when the media folder exists, "RedDot" otherwise.
    QString mainPathStatusImageName() const { return statusImage_; }

public slots:
    void openMediaPathInFinder();

private:
    Ui::HVWelcomeView* ui_;
    QString mediaPath_;
    QString statusImage_;
};
