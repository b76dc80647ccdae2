#pragma once
// Tells the user that a long piece of work ended while they were in another
// window: a desktop notification (org.freedesktop.Notifications on the session
// bus), or nothing when no notification service runs.
#include <QString>

#include <functional>

class HVDesktopNotifier {
public:
    using Sender = std::function<bool(const QString& summary, const QString& body)>;
    /// False when nothing could be shown.
    static bool notify(const QString& summary, const QString& body);
    /// Replaces the session bus (tests); an empty sender restores it.
    static void setSender(Sender sender);
};
