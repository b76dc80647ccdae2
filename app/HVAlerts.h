#pragma once
// Questions to the user: the first button is the affirmative one. Tests replace
// the presenter to answer without a window.
#include "core/HVDesktopUtil.h"

#include <QMessageBox>
#include <QStringList>

#include <functional>

struct HVAlertRequest {
    QString message;
    QString informativeText;
    QStringList buttons;  // first = affirmative
    QMessageBox::Icon style = QMessageBox::Information;
};

class HVAlerts {
public:
    /// Answers with the index of the chosen button.
    using Presenter = std::function<int(QWidget* parent, const HVAlertRequest&)>;

    /// Replaces how alerts are shown (empty restores the message box).
    static void setPresenter(Presenter presenter);
    /// A modal alert; returns the chosen button's index.
    static int runModal(QWidget* parent, const HVAlertRequest& request);
    /// A window-modal alert on parent ("sheet"); done gets the chosen index.
    static void beginSheet(QWidget* parent, const HVAlertRequest& request, std::function<void(int)> done);
};

/// Asks through HVAlerts: the core's upgrade step uses it.
class HVAlertPrompt : public hv::HVUserPrompt {
public:
    bool ask(const std::string& message, const std::string& informativeText, const std::string& firstButton,
             const std::string& secondButton) override;
};
