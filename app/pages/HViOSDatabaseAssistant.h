#pragma once
// Copies the viewer's marker list to the clipboard, plain or with time codes.
// Holding Alt while copying leaves a blank line after each marker.
#include "store/HVChapterMarker.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class HViOSDatabaseAssistant : public QObject {
    Q_OBJECT
public:
    explicit HViOSDatabaseAssistant(QObject* parent = nullptr);

    /// The markers in the list's order.
    std::function<std::vector<hv::HVChapterMarker>()> markersArrayController;
    /// The keyboard modifiers held now (the application's by default).
    std::function<Qt::KeyboardModifiers()> currentModifiers;

    void copyMarkers();
    void copyMarkersWithTimeCodes();
    /// Replaces the clipboard's text; false (logged) when it does not take it.
    bool copyStringToClipboard(const QString& text);

    /// The text copyMarkers or copyMarkersWithTimeCodes puts on the clipboard.
    QString markersText(bool withTimeCodes) const;
};
