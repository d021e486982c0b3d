#include "local_server_file_sender.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include "platform_linux.h"

namespace vyr {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t filePieceSize = 128 * 1024;
// Bytes one connection may write before the others get their turn.
constexpr size_t turnSize = 4 * 1024 * 1024;
// Below Linux's limit for one sendfile call.
constexpr off_t sendfileLimit = 1 << 30;

#ifdef MSG_NOSIGNAL
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0; // SO_NOSIGPIPE is set on the socket instead
#endif
#ifdef MSG_MORE
constexpr int moreFollows = MSG_MORE;
#else
constexpr int moreFollows = 0;
#endif

// sendfile has no flag against SIGPIPE: the server's thread blocks the signal, and a write that
// failed with EPIPE takes back the pending one, so none is left for the thread.
void consumeBrokenPipeSignal()
{
#if VYR_LINUX_CALLS
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec now {};
    while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) { }
#endif
}

} // namespace

FileSender::FileSender(tcp::socket &socket, std::chrono::steady_clock::duration writeTimeout)
    : _socket(socket), _writeTimeout(writeTimeout), _writeDeadline(socket.get_executor())
{ }

void FileSender::send(std::string header, FileDescriptor file, std::int64_t offset,
    std::int64_t length, std::shared_ptr<void> owner, Done done)
{
    _done = std::move(done);
    _header = std::move(header);
    _headerSent = 0;
    _file = std::move(file);
    _fileOffset = static_cast<off_t>(offset);
    _fileEnd = static_cast<off_t>(offset + length);
    _useSendfile = true;
    _pieceStart = _pieceEnd = 0;
    pump(owner);
}

void FileSender::cancel()
{
    _writeDeadline.cancel();
}

// Writes until the socket is full, the answer is out, or this connection has had its turn.
void FileSender::pump(const std::shared_ptr<void> &owner)
{
    const int socket = _socket.native_handle();
    size_t turn = 0;
    for (;;) {
        ssize_t count;
        if (_headerSent < _header.size()) {
            // The header waits for the first bytes of the body, so both leave together.
            const int more = _fileOffset < _fileEnd ? moreFollows : 0;
            count = ::send(socket, _header.data() + _headerSent, _header.size() - _headerSent,
                noSignal | more);
            if (count > 0)
                _headerSent += static_cast<size_t>(count);
        } else if (_fileOffset < _fileEnd) {
            count = writeFilePart(socket);
            if (count == 0) {
                // The file shrank below the length announced: only an end of the connection
                // tells the client the body is incomplete.
                finish(false);
                return;
            }
        } else {
            finish(true);
            return;
        }
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable(owner);
                return;
            }
            if (errno == EPIPE)
                consumeBrokenPipeSignal();
            finish(false);
            return;
        }
        turn += static_cast<size_t>(count);
        if (turn >= turnSize) {
            // A fast client of a big file lets the others have their turn.
            asio::post(_socket.get_executor(), [this, owner] {
                if (_socket.is_open())
                    pump(owner);
            });
            return;
        }
    }
}

// Some of the file's remaining bytes to the socket: the count written, 0 at a premature end of
// the file, -1 with errno set.
ssize_t FileSender::writeFilePart(int socket)
{
    const off_t left = _fileEnd - _fileOffset;
#if VYR_LINUX_CALLS
    if (_useSendfile) {
        const auto count = ::sendfile(socket, _file.get(), &_fileOffset,
            static_cast<size_t>(std::min<off_t>(left, sendfileLimit)));
        if (count >= 0 || (errno != EINVAL && errno != ENOSYS))
            return count;
        // A file system that cannot hand its pages to a socket: copy through memory.
        _useSendfile = false;
    }
#endif
    if (_pieceStart == _pieceEnd) {
        if (!_piece)
            _piece = std::make_unique_for_overwrite<char[]>(filePieceSize);
        const auto count = ::pread(_file.get(), _piece.get(),
            static_cast<size_t>(std::min<off_t>(left, filePieceSize)), _fileOffset);
        if (count <= 0)
            return count;
        _pieceStart = 0;
        _pieceEnd = static_cast<size_t>(count);
    }
    const auto count
        = ::send(socket, _piece.get() + _pieceStart, _pieceEnd - _pieceStart, noSignal);
    if (count > 0) {
        _pieceStart += static_cast<size_t>(count);
        _fileOffset += count;
    }
    return count;
}

void FileSender::waitWritable(const std::shared_ptr<void> &owner)
{
    _waitingToWrite = true;
    _writeBy = std::chrono::steady_clock::now() + _writeTimeout;
    if (!_deadlineArmed)
        armWriteDeadline(owner);
    _socket.async_wait(tcp::socket::wait_write, [this, owner](boost::system::error_code error) {
        _waitingToWrite = false;
        if (error) {
            finish(false);
            return;
        }
        pump(owner);
    });
}

// One timer for all waits for room in the socket: a client that takes nothing for a whole
// timeout is given up.
void FileSender::armWriteDeadline(std::shared_ptr<void> owner)
{
    _deadlineArmed = true;
    _writeDeadline.expires_at(_writeBy);
    _writeDeadline.async_wait([this, owner](boost::system::error_code error) {
        _deadlineArmed = false;
        if (error || !_waitingToWrite)
            return;
        if (std::chrono::steady_clock::now() >= _writeBy)
            finish(false);
        else
            armWriteDeadline(owner);
    });
}

void FileSender::finish(bool sent)
{
    _file.reset();
    // A wait that ends after the connection was given up finds nothing left to report to.
    if (Done done = std::exchange(_done, {}))
        done(sent);
}

} // namespace vyr
