/*
 * Sends a desktop notification over the session bus, or hands it to a replacement sender when one
 * is set. It returns false without sending when the bus is unreachable or no notification service
 * is registered.
 */
#include "HVDesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

namespace {
HVDesktopNotifier::Sender& sender() {
    static HVDesktopNotifier::Sender instance;
    return instance;
}
}  // namespace

void HVDesktopNotifier::setSender(Sender replacement) { sender() = std::move(replacement); }

bool HVDesktopNotifier::notify(const QString& summary, const QString& body) {
    if (sender()) return sender()(summary, body);
    auto bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service)) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                       service, QStringLiteral("Notify"));
    // The Notify arguments in order: application name, replaces-id 0 for a new notification, icon
    // name, summary, body, no actions, no hints, and -1 to let the server choose the timeout.
    call << QStringLiteral("Halvena") << 0u << QStringLiteral("org.halvena.Halvena") << summary << body << QStringList()
         << QVariantMap() << -1;
    // Not waited for: a slow notification service must not hold the window.
    return bus.send(call);
}
