/*
 * Builds the text of the viewer's marker list and puts it on the clipboard. markersText takes the
 * markers from markersArrayController and gives HVDatabaseViewerEngine a check of whether Alt is
 * held. That check reads currentModifiers, which tests can replace.
 */
#include "pages/HViOSDatabaseAssistant.h"

#include "core/HVLog.h"
#include "database/HVDatabaseViewerEngine.h"

#include <QClipboard>
#include <QGuiApplication>

HViOSDatabaseAssistant::HViOSDatabaseAssistant(QObject* parent) : QObject(parent) {
    // By default, the real keyboard state at the moment of the call.
    currentModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
}

QString HViOSDatabaseAssistant::markersText(bool withTimeCodes) const {
    // No controller means no markers, so the text is whatever the engine makes of an empty list.
    const auto markers = markersArrayController ? markersArrayController() : std::vector<hv::HVChapterMarker>{};
    // Alt alone chooses the doubled layout; with no modifier source the text is not doubled.
    const auto doubled = [this] { return currentModifiers && (currentModifiers() & Qt::AltModifier); };
    return QString::fromStdString(hv::HVDatabaseViewerEngine::markersText(markers, withTimeCodes, doubled));
}

void HViOSDatabaseAssistant::copyMarkers() {
    hv::HVLog("HViOSDatabaseAssistant: copyMarkers:");
    copyStringToClipboard(markersText(false));
}

void HViOSDatabaseAssistant::copyMarkersWithTimeCodes() {
    hv::HVLog("HViOSDatabaseAssistant: copyMarkersWithTimeCodes:");
    copyStringToClipboard(markersText(true));
}

bool HViOSDatabaseAssistant::copyStringToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Cleared first, then the text is read back: if the clipboard did not take it, the result is
    // false.
    clipboard->clear();
    clipboard->setText(text);
    if (clipboard->text() != text) {
        hv::HVLog("HViOSDatabaseAssistant: copyStringToClipboard: failed putting text on clipboard");
        return false;
    }
    return true;
}
