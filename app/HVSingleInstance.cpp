#include "HVSingleInstance.h"

#include "core/HVLog.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
constexpr int kReplyWaitMs = 5000;
const QByteArray kRaiseRequest = "raise\n";
const QByteArray kRaisedReply = "raised\n";
}  // namespace

HVSingleInstance::HVSingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

HVSingleInstance::~HVSingleInstance() {
    if (server_) server_->close();
}

QString HVSingleInstance::defaultSocketPath() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    }
    return QDir(dir).filePath(QStringLiteral("halvena.instance"));
}

bool HVSingleInstance::askRunningInstanceToRaise() {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    // Refused or missing: nobody listens (a crashed run may have left the file).
    if (!socket.waitForConnected(kReplyWaitMs)) return false;
    // Someone listens. A busy instance may answer late or not at all; it still runs,
    // so this start ends either way rather than take the socket from under it.
    socket.write(kRaiseRequest);
    if (socket.waitForBytesWritten(kReplyWaitMs)) {
        while (!socket.canReadLine() && socket.waitForReadyRead(kReplyWaitMs)) {
        }
    }
    if (!socket.canReadLine() || socket.readLine() != kRaisedReply) {
        hv::HVLog("HVSingleInstance: the running instance did not answer");
    }
    return true;
}

HVSingleInstance::Role HVSingleInstance::start(QString* error) {
    QDir().mkpath(QFileInfo(socketPath_).absolutePath());
    // Two starts at the same moment must not both become the running instance.
    QLockFile lock(socketPath_ + QStringLiteral(".lock"));
    if (!lock.tryLock(kReplyWaitMs)) {
        if (error) *error = QStringLiteral("cannot lock %1").arg(lock.fileName());
        return Role::Failed;
    }
    if (askRunningInstanceToRaise()) return Role::AlreadyRunning;

    // Nobody answered: a socket file left behind by a crashed run is taken over.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        if (error) *error = server_->errorString();
        delete server_;
        server_ = nullptr;
        return Role::Failed;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, client, [this, client] {
                if (!client->canReadLine()) {
                    // A peer that sends a long line without an end is not one of ours.
                    if (client->bytesAvailable() > 64) client->abort();
                    return;
                }
                const QByteArray request = client->readLine();
                if (request == kRaiseRequest) {
                    hv::HVLog("HVSingleInstance: a second start asked for the window");
                    if (onRaiseRequested) onRaiseRequested();
                    client->write(kRaisedReply);
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
    return Role::Primary;
}
