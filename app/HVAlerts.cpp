/*
 * Asks the user questions, either through a replaceable presenter or through a message box built
 * from the request, and turns the answer into the index of the chosen button, 0 being the first.
 * runModal blocks in exec and deletes the box itself; beginSheet opens a window-modal box that
 * deletes itself on close and reports the index through a callback. When a presenter is set, both
 * skip the box and use its answer at once. HVAlertPrompt adapts this to the core's yes/no prompt.
 */
#include "HVAlerts.h"

#include <QPushButton>

namespace {
HVAlerts::Presenter& presenter() {
    // Empty until setPresenter is given a non-empty function.
    static HVAlerts::Presenter p;
    return p;
}

QMessageBox* makeBox(QWidget* parent, const HVAlertRequest& request, std::vector<QAbstractButton*>& buttons) {
    auto* box =
        new QMessageBox(request.style, QStringLiteral("Halvena"), request.message, QMessageBox::NoButton, parent);
    box->setInformativeText(request.informativeText);
    for (int i = 0; i < request.buttons.size(); ++i) {
        buttons.push_back(
            box->addButton(request.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    if (!buttons.empty()) box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    return box;
}

int indexOf(const std::vector<QAbstractButton*>& buttons, QAbstractButton* clicked) {
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == clicked) return static_cast<int>(i);
    }
    return static_cast<int>(buttons.size());  // closed without a button: not the affirmative one
}
}  // namespace

void HVAlerts::setPresenter(Presenter p) { presenter() = std::move(p); }

int HVAlerts::runModal(QWidget* parent, const HVAlertRequest& request) {
    if (presenter()) return presenter()(parent, request);
    std::vector<QAbstractButton*> buttons;
    QMessageBox* box = makeBox(parent, request, buttons);
    box->exec();
    const int chosen = indexOf(buttons, box->clickedButton());
    delete box;
    return chosen;
}

void HVAlerts::beginSheet(QWidget* parent, const HVAlertRequest& request, std::function<void(int)> done) {
    if (presenter()) {
        // With a presenter set, done runs before beginSheet returns; otherwise it runs later, when
        // the box finishes.
        done(presenter()(parent, request));
        return;
    }
    // Shared so the list outlives this call and lives as long as the lambda connected below.
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    QMessageBox* box = makeBox(parent, request, *buttons);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, buttons, done = std::move(done)](int) { done(indexOf(*buttons, box->clickedButton())); });
    box->open();
}

bool HVAlertPrompt::ask(const std::string& message, const std::string& informativeText, const std::string& firstButton,
                        const std::string& secondButton) {
    HVAlertRequest request{QString::fromStdString(message),
                           QString::fromStdString(informativeText),
                           {QString::fromStdString(firstButton), QString::fromStdString(secondButton)}};
    // True only for the first button; any other button, or closing the box, counts as no.
    return HVAlerts::runModal(nullptr, request) == 0;
}
