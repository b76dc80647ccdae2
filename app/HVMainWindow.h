#pragma once
#include <QMainWindow>

class QLabel;
class QSplitter;
class SourceListView;

/// The content area: every page fills it.
class HVContentArea : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

/// The main window: the navigation list with the sharing indicator on the left,
/// the content area on the right.
class HVMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit HVMainWindow(QWidget* parent = nullptr);

    SourceListView* sourceList() const { return sourceList_; }
    QWidget* currentView() const { return currentView_; }
    QSplitter* splitter() const { return splitter_; }
    QLabel* sharingStatusImageView() const { return statusImage_; }
    QLabel* sharingStatusLabel() const { return statusLabel_; }

signals:
    /// The user asked to close the window; the receiver decides.
    void closeRequested(bool* accept);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    SourceListView* sourceList_;
    QWidget* currentView_;
    QSplitter* splitter_;
    QLabel* statusImage_;
    QLabel* statusLabel_;
};
