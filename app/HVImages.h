#pragma once
#include <QIcon>
#include <QPixmap>
#include <QString>

/// The application's images by the names the rest of the code uses ("24-gift.png", "GreyDot").
class HVImages {
public:
    static QIcon icon(const QString& name);
    static QPixmap pixmap(const QString& name, int size = 16);
};
