/*
 * Taking the window lock decides the role: the process that fails to get it connects to the
 * socket, writes one request and gets null back, while the holder listens there as long as its
 * object lives. Both sides derive the path from the same function, so they meet without sharing
 * anything else. A request that arrives before a raise callback is set is logged and has no other
 * effect.
 */
#include "ui/window/window_instance.hpp"

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/instance_lock.hpp"
#include "core/logging.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace loquanta::ui {

namespace {

// Limits the connect and the write separately, so a second start can block for about 4 seconds in
// all.
constexpr int ANSWER_MS = 2000;
// sockaddr_un holds 108 bytes with the terminating zero.
constexpr std::size_t MAX_SOCKET_PATH = 100;
const QByteArray RAISE = "raise\n";

}  // namespace

std::string WindowInstance::socket_path() {
    const std::string in_data = (core::DATA_DIR() / "window.sock").string();
    if (in_data.size() <= MAX_SOCKET_PATH) return in_data;
    // Hashing the full path gives each data folder its own short name; 16 hex digits keep 64 bits
    // of the digest.
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(in_data), QCryptographicHash::Sha256).toHex().left(16);
    return (QDir::tempPath() + QString("/loquanta-%1-%2.sock").arg(::getuid()).arg(QString::fromLatin1(hash)))
        .toStdString();
}

std::unique_ptr<WindowInstance> WindowInstance::claim(std::string* message) {
    const QString path = QString::fromStdString(socket_path());
    if (!core::hold_instance_lock(core::WINDOW_LOCK)) {
        QLocalSocket socket;
        socket.connectToServer(path);
        const bool asked = socket.waitForConnected(ANSWER_MS) && socket.write(RAISE) == RAISE.size() &&
                           socket.waitForBytesWritten(ANSWER_MS);
        if (message) {
            *message = asked ? "Loquanta's window is already open; it was brought to the front."
                             : "Loquanta's window is already open (it did not answer the request to come to the "
                               "front).";
        }
        return nullptr;
    }
    std::unique_ptr<WindowInstance> instance(new WindowInstance());
    instance->server_ = new QLocalServer(instance.get());
    instance->server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);  // left behind by a window that crashed (we hold the lock)
    // A failed listen costs only the raise request: the caller still gets its instance, because
    // the lock is already held.
    if (!instance->server_->listen(path)) {
        core::get_logger("parlino.gui")
            .warning("A second start cannot reach this window: %s", instance->server_->errorString().toStdString());
        return instance;
    }
    WindowInstance* self = instance.get();
    QObject::connect(instance->server_, &QLocalServer::newConnection, self, [self] {
        while (QLocalSocket* socket = self->server_->nextPendingConnection()) {
            // The server owns pending sockets until it is destroyed, so each is freed at
            // disconnect instead of piling up.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, self, [self, socket] {
                if (!socket->readAll().contains("raise")) return;
                core::get_logger("parlino.gui").info("Another start asked for the window; bringing it to the front.");
                if (self->raise_) self->raise_();
            });
        }
    });
    return instance;
}

WindowInstance::~WindowInstance() {
    if (server_) server_->close();
}

}  // namespace loquanta::ui
