#include "HVImages.h"

#include <QFileInfo>
#include <QPainter>
#include <QSvgRenderer>

// Resources compiled into a static library must be registered by hand.
static void registerIconResources() { Q_INIT_RESOURCE(icons); }

namespace {
QString resourcePath(const QString& name) {
    // Names may carry the extension of the original artwork; ours are SVG.
    return QStringLiteral(":/icons/%1.svg").arg(QFileInfo(name).completeBaseName());
}
}  // namespace

QPixmap HVImages::pixmap(const QString& name, int size) {
    static const bool registered = (registerIconResources(), true);
    (void)registered;
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid()) return {};
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

QIcon HVImages::icon(const QString& name) {
    QIcon icon;
    for (int size : {16, 24, 32, 48}) {
        const QPixmap p = pixmap(name, size);
        if (!p.isNull()) icon.addPixmap(p);
    }
    return icon;
}
