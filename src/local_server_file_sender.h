#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include "platform_file.h"

// Sends one answer on a connection of the preview server, as the request core decided it: its
// head and text body, then a file's bytes straight from the file to the socket (sendfile), as
// fast as the socket takes them. Waiting for
// room in the socket costs no memory, so a slow client of a huge file holds nothing but the
// open file.
namespace vyr {

class FileSender
{
public:
    // Called once per send: true when every byte is out, false when the connection has to be
    // dropped (the client went away or took nothing for a whole write timeout, the file shrank
    // below its announced length).
    using Done = std::function<void(bool sent)>;

    // Writes to `socket`, which must outlive the sender; a client that takes nothing for
    // `writeTimeout` while the socket is full is given up.
    FileSender(
        boost::asio::ip::tcp::socket &socket, std::chrono::steady_clock::duration writeTimeout);

    // Sends `header`, then `length` bytes of `file` from `offset` (none without a file). Every
    // wait holds `owner`, so whoever owns the sender and the socket stays alive until the send
    // ends.
    void send(std::string header, FileDescriptor file, std::int64_t offset, std::int64_t length,
        std::shared_ptr<void> owner, Done done);
    // Stops the write deadline; a closed socket then ends a pending send.
    void cancel();

private:
    void pump(const std::shared_ptr<void> &owner);
    ssize_t writeFilePart(int socket);
    void waitWritable(const std::shared_ptr<void> &owner);
    void armWriteDeadline(std::shared_ptr<void> owner);
    void finish(bool sent);

    boost::asio::ip::tcp::socket &_socket;
    const std::chrono::steady_clock::duration _writeTimeout;
    Done _done;

    std::string _header;
    size_t _headerSent = 0;
    FileDescriptor _file;
    off_t _fileOffset = 0;
    off_t _fileEnd = 0;
    bool _useSendfile = true;
    // The piece read but not yet written when sendfile cannot be used.
    std::unique_ptr<char[]> _piece;
    size_t _pieceStart = 0;
    size_t _pieceEnd = 0;

    boost::asio::steady_timer _writeDeadline;
    std::chrono::steady_clock::time_point _writeBy;
    bool _waitingToWrite = false;
    bool _deadlineArmed = false;
};

} // namespace vyr
