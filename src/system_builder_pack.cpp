#include "system_builder_pack.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <zlib.h>

#include "system_builder_json.h"
#include "system_builder_options.h"
#include "system_builder_text.h"

namespace vyr {

namespace {

constexpr size_t blockSize = 512;

void appendLittleEndian(std::string &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One deflate state per thread, reset between members: initialising one allocates and clears
// a few hundred kilobytes, which would cost more than packing a small document. Input may come
// in pieces; the stream is the same as from one piece.
class Deflater
{
public:
    Deflater()
    {
        if (deflateInit2(&_stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("cannot compress: zlib failed to start");
    }
    ~Deflater() { deflateEnd(&_stream); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    void begin()
    {
        if (deflateReset(&_stream) != Z_OK)
            throw Error("cannot compress: zlib failed to reset");
        _crc = crc32_z(0, nullptr, 0);
        _length = 0;
    }

    void add(std::string &out, std::string_view data) { run(out, data, Z_NO_FLUSH); }
    // The same, for a caller that keeps the checksum and length itself.
    void addUnchecked(std::string &out, std::string_view data)
    {
        deflateOnly(out, data, Z_NO_FLUSH);
    }

    // Ends the stream; returns the CRC-32 and the length of all input, modulo 2^32.
    std::pair<std::uint32_t, std::uint32_t> finish(std::string &out)
    {
        run(out, {}, Z_FINISH);
        return { static_cast<std::uint32_t>(_crc), static_cast<std::uint32_t>(_length) };
    }

private:
    void run(std::string &out, std::string_view data, int flush)
    {
        // crc32_z restarts on a null buffer, which an empty piece may have.
        if (!data.empty())
            _crc = crc32_z(_crc, reinterpret_cast<const Bytef *>(data.data()),
                static_cast<z_size_t>(data.size()));
        _length += data.size();
        deflateOnly(out, data, flush);
    }

    void deflateOnly(std::string &out, std::string_view data, int flush)
    {
        _stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
        _stream.avail_in = static_cast<uInt>(data.size());
        for (;;) {
            _stream.next_out = _buffer.data();
            _stream.avail_out = static_cast<uInt>(_buffer.size());
            const int status = deflate(&_stream, flush);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                throw Error("cannot compress: zlib failed");
            out.append(
                reinterpret_cast<const char *>(_buffer.data()), _buffer.size() - _stream.avail_out);
            if (status == Z_STREAM_END)
                return;
            if (flush != Z_FINISH && _stream.avail_in == 0 && _stream.avail_out != 0)
                return;
        }
    }

    z_stream _stream {};
    uLong _crc = 0;
    std::uint64_t _length = 0;
    std::vector<Bytef> _buffer = std::vector<Bytef>(64 * 1024);
};

Deflater &threadDeflater()
{
    thread_local Deflater deflater;
    return deflater;
}

void appendGzipHeader(std::string &out, std::uint32_t modificationTime)
{
    out.append("\x1F\x8B\x08\x00", 4);
    appendLittleEndian(out, modificationTime);
    out += '\0';
    out += '\xFF';
}

void appendGzipTrailer(std::string &out, std::pair<std::uint32_t, std::uint32_t> crcAndLength)
{
    appendLittleEndian(out, crcAndLength.first);
    appendLittleEndian(out, crcAndLength.second);
}

void writeOctal(char *field, size_t fieldSize, std::uint64_t value)
{
    // Digits with leading zeros to one less than the field's size, then a NUL.
    for (size_t i = fieldSize - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[fieldSize - 1] = '\0';
}

void appendHeader(std::string &out, std::string_view storedName, unsigned mode, std::uint64_t size,
    std::uint32_t modificationTime, char type)
{
    char header[blockSize] = {};
    std::memcpy(header, storedName.data(), std::min<size_t>(storedName.size(), 100));
    writeOctal(header + 100, 8, mode);
    writeOctal(header + 108, 8, 0);
    writeOctal(header + 116, 8, 0);
    writeOctal(header + 124, 12, size);
    writeOctal(header + 136, 12, modificationTime);
    std::memset(header + 148, ' ', 8);
    header[156] = type;
    unsigned checksum = 0;
    for (unsigned char c : header)
        checksum += c;
    writeOctal(header + 148, 7, checksum);
    header[155] = ' ';
    out.append(header, blockSize);
}

std::string lastSegment(const std::string &path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const size_t slash = path.rfind('/', end - 1);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash + 1));
}

// Lists `folder` depth first in the order readdir yields, following links. A link back to a
// folder on the current path would repeat forever, so such a folder is not entered again.
void listFiles(const std::string &folder, const std::string &relative,
    std::vector<FileIdentity> &ancestors,
    const std::function<void(const std::string &path, const std::string &relative)> &onFile,
    bool &flat, std::vector<std::string> *temporaries,
    const std::unordered_set<std::string> *skipped = nullptr)
{
    FolderReader reader(folder);
    const FileStatus self = reader.status();
    if (self.kind == FileKind::missing)
        throw Error("cannot list " + folder + ": the folder went away while it was read");
    ancestors.push_back(self.identity);
    while (const std::optional<FolderEntry> entry = reader.next()) {
        const std::string path = folder + "/" + entry->name;
        // What a build has not put in place (yet) is no output.
        if (isTemporaryName(entry->name)) {
            if (temporaries)
                temporaries->push_back(path);
            continue;
        }
        // What the build removes as it puts the archive in place.
        if (skipped && !skipped->empty() && skipped->count(path))
            continue;
        const std::string childRelative = relative + "/" + entry->name;
        // Only a folder of plain files is flat.
        flat = flat && entry->kind == EntryKind::file && !entry->throughLink;
        if (entry->kind == EntryKind::file) {
            onFile(path, childRelative);
            continue;
        }
        if (entry->kind != EntryKind::folder)
            continue;
        const FileStatus status = fileStatus(path);
        if (status.isFolder()) {
            bool seen = false;
            for (const FileIdentity &ancestor : ancestors)
                seen = seen || ancestor.sameNode(status.identity);
            if (!seen)
                listFiles(path, childRelative, ancestors, onFile, flat, temporaries, skipped);
        }
    }
    ancestors.pop_back();
}

// Each path relative to the archived folder, hashed and folded into the hash of those before it.
constexpr std::uint64_t orderSeed = 14695981039346656037ull;

void hashInOrder(std::uint64_t &hash, std::string_view relative)
{
    hash = (hash ^ std::hash<std::string_view>()(relative)) * 1099511628211ull;
    hash ^= hash >> 29;
}

} // namespace

std::uint64_t archiveOrderOf(const std::string &folder)
{
    // The common folder holds files only: their paths are hashed without being made.
    std::uint64_t hash = orderSeed;
    try {
        FolderReader reader(folder);
        std::vector<FileIdentity> ancestors { reader.status().identity };
        bool flat = true;
        while (const std::optional<FolderEntry> entry = reader.next()) {
            if (isTemporaryName(entry->name))
                continue;
            if (entry->kind == EntryKind::file) {
                hashInOrder(hash, entry->name);
                continue;
            }
            if (entry->kind != EntryKind::folder)
                continue;
            const std::string path = folder + "/" + entry->name;
            const FileStatus status = fileStatus(path);
            if (status.isFolder() && !ancestors.front().sameNode(status.identity))
                listFiles(
                    path, {}, ancestors,
                    [&](const std::string &file, const std::string &) {
                        hashInOrder(hash, std::string_view(file).substr(folder.size() + 1));
                    },
                    flat, nullptr);
        }
    } catch (const Error &) {
        return 0;
    }
    return hash;
}

std::uint32_t unixSeconds(const Clock &clock)
{
    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(seconds);
}

std::string gzipMember(std::string_view data, std::uint32_t modificationTime)
{
    Deflater &deflater = threadDeflater();
    std::string out;
    out.reserve(data.size() / 2 + 64);
    appendGzipHeader(out, modificationTime);
    deflater.begin();
    deflater.add(out, data);
    appendGzipTrailer(out, deflater.finish(out));
    return out;
}

void TarArchive::add(std::string_view name, std::string data, std::uint32_t modificationTime)
{
    add(name, std::make_shared<const std::string>(std::move(data)), modificationTime);
}

void TarArchive::add(
    std::string_view name, std::shared_ptr<const std::string> data, std::uint32_t modificationTime)
{
    std::u16string units = utf16FromUtf8(name);
    for (char16_t &unit : units) {
        if (unit == u'\\')
            unit = u'/';
    }
    std::string storedName(units.size(), '\0');
    for (size_t i = 0; i < units.size(); ++i)
        storedName[i] = static_cast<char>(units[i] & 0xFF);

    Entry entry { std::move(storedName), std::move(data), modificationTime };
    const auto [it, inserted] = _index.try_emplace(std::move(units), _entries.size());
    if (inserted)
        _entries.push_back(std::move(entry));
    else
        _entries[it->second] = std::move(entry);
}

namespace {

const char tarZeros[2 * blockSize] = {};

// One ordinary entry: a long-name entry first when the stored name is longer than 100 bytes.
template<typename Sink>
void writeTarEntry(Sink &sink, std::string &header, std::string_view storedName,
    std::string_view bytes, std::uint32_t modificationTime)
{
    auto data = [&](std::string_view piece) {
        sink(piece);
        if (piece.size() % blockSize != 0)
            sink(std::string_view(tarZeros, blockSize - piece.size() % blockSize));
    };
    header.clear();
    if (storedName.size() > 100) {
        appendHeader(header, "././@LongLink", 0, storedName.size(), 0, 'L');
        sink(std::string_view(header));
        data(storedName);
        header.clear();
    }
    appendHeader(header, storedName, 0644, bytes.size(), modificationTime, '0');
    sink(std::string_view(header));
    data(bytes);
}

template<typename Sink> void writeTarEnd(Sink &sink)
{
    sink(std::string_view(tarZeros, 2 * blockSize));
}

} // namespace

template<typename Sink> void TarArchive::write(Sink &&sink) const
{
    std::string header;
    header.reserve(blockSize);
    for (const Entry &entry : _entries)
        writeTarEntry(sink, header, entry.storedName, *entry.data, entry.modificationTime);
    writeTarEnd(sink);
}

std::string TarArchive::bytes() const
{
    size_t total = 2 * blockSize;
    for (const Entry &entry : _entries)
        total += 3 * blockSize + entry.storedName.size() + entry.data->size();
    std::string out;
    out.reserve(total);
    write([&](std::string_view piece) { out += piece; });
    return out;
}

namespace {

// Pieces of a stream on their way from the thread that makes them to the one that compresses
// them, at most `limit` at a time.
class PieceQueue
{
public:
    explicit PieceQueue(size_t limit) : _limit(limit) { }

    // Returns false, taking nothing, once the consumer has given up.
    bool push(std::string piece)
    {
        std::unique_lock lock(_mutex);
        _roomFreed.wait(lock, [&] { return _pieces.size() < _limit || _cancelled; });
        if (_cancelled)
            return false;
        _pieces.push_back(std::move(piece));
        _pieceAdded.notify_one();
        return true;
    }
    // The producer is done, with `failure` when it gave up.
    void close(std::exception_ptr failure = nullptr)
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        _failure = failure;
        _pieceAdded.notify_one();
    }
    // The consumer gives up: the producer no longer waits for room.
    void cancel()
    {
        std::lock_guard lock(_mutex);
        _cancelled = true;
        _roomFreed.notify_one();
    }
    // The next piece, or nothing once the producer is done; raises the producer's failure.
    std::optional<std::string> pop()
    {
        std::unique_lock lock(_mutex);
        _pieceAdded.wait(lock, [&] { return !_pieces.empty() || _closed; });
        if (_failure)
            std::rethrow_exception(_failure);
        if (_pieces.empty())
            return std::nullopt;
        std::string piece = std::move(_pieces.front());
        _pieces.pop_front();
        _roomFreed.notify_one();
        return piece;
    }

private:
    const size_t _limit;
    std::mutex _mutex;
    std::condition_variable _roomFreed;
    std::condition_variable _pieceAdded;
    std::deque<std::string> _pieces;
    bool _closed = false;
    bool _cancelled = false;
    std::exception_ptr _failure;
};

} // namespace

std::string TarArchive::gzipped(
    std::uint32_t modificationTime, const std::stop_token &stop, bool separateDeflate) const
{
    if (separateDeflate)
        return gzippedOnTwoThreads(modificationTime, stop);
    Deflater &deflater = threadDeflater();
    std::string out;
    appendGzipHeader(out, modificationTime);
    deflater.begin();
    // Headers, names and fill come in small pieces: they are handed to zlib in larger ones.
    std::string staged;
    staged.reserve(64 * 1024);
    write([&](std::string_view piece) {
        if (staged.size() + piece.size() <= staged.capacity()) {
            staged += piece;
            return;
        }
        throwIfStopRequested(stop);
        deflater.add(out, staged);
        staged.clear();
        if (piece.size() >= staged.capacity())
            deflater.add(out, piece);
        else
            staged += piece;
    });
    deflater.add(out, staged);
    appendGzipTrailer(out, deflater.finish(out));
    return out;
}

namespace {

using PieceSink = std::function<void(std::string_view)>;

// A gzip member of the stream that `layout` hands to its sink, made on two threads: the calling
// thread only deflates, a helper runs `layout`, gathers its output in pieces of 256 KiB and
// takes their checksum. zlib's output is the same as from one piece. A stop request is checked
// between pieces; a failure of `layout` is raised here. The member's modification time is asked
// for once the layout has ended, as when the stream is laid out whole before it is compressed.
// With `file`, the member is written there instead of returned: once the helper has laid out the
// stream (it stays at most four pieces ahead of the deflate), it writes what has been deflated
// so far while the deflate takes those last pieces, so that little is left to write when the
// deflate ends.
std::string gzipLaidOutOnTwoThreads(const std::function<std::uint32_t()> &modificationTime,
    const std::stop_token &stop, const std::function<void(const PieceSink &)> &layout,
    PendingFileWriter *file = nullptr)
{
    constexpr size_t pieceSize = 256 * 1024;
    constexpr size_t writtenPieceSize = 1024 * 1024;
    PieceQueue queue(4);
    // Never waits for room: the pieces would be held in memory all the same.
    PieceQueue deflated(std::numeric_limits<size_t>::max());
    std::exception_ptr writeFailure;
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t length = 0;
    std::jthread producer([&] {
        try {
            std::string staged;
            staged.reserve(pieceSize);
            auto hand = [&] {
                if (!staged.empty())
                    crc = crc32_z(crc, reinterpret_cast<const Bytef *>(staged.data()),
                        static_cast<z_size_t>(staged.size()));
                length += staged.size();
                if (!queue.push(std::exchange(staged, std::string())))
                    throw BuildAbandoned();
                staged.reserve(pieceSize);
            };
            layout([&](std::string_view piece) {
                while (!piece.empty()) {
                    const size_t taken = std::min(piece.size(), pieceSize - staged.size());
                    staged.append(piece.data(), taken);
                    piece.remove_prefix(taken);
                    if (staged.size() == pieceSize) {
                        throwIfStopRequested(stop);
                        hand();
                    }
                }
            });
            hand();
            queue.close();
        } catch (...) {
            queue.close(std::current_exception());
            return;
        }
        if (!file)
            return;
        try {
            std::uint64_t offset = 0;
            while (std::optional<std::string> piece = deflated.pop()) {
                file->writeAt(offset, *piece);
                offset += piece->size();
            }
        } catch (...) {
            writeFailure = std::current_exception();
        }
    });
    Deflater &deflater = threadDeflater();
    // A piece to be written is made with room for what one more piece deflates to: grown as it
    // fills, it would be copied several times over.
    const size_t writtenCapacity = writtenPieceSize + pieceSize + 64 * 1024;
    std::string out;
    if (file)
        out.reserve(writtenCapacity);
    appendGzipHeader(out, 0);
    const size_t headerSize = out.size();
    deflater.begin();
    try {
        while (std::optional<std::string> piece = queue.pop()) {
            deflater.addUnchecked(out, *piece);
            if (file && out.size() >= writtenPieceSize) {
                deflated.push(std::exchange(out, std::string()));
                out.reserve(writtenCapacity);
            }
        }
    } catch (...) {
        queue.cancel();
        deflated.close();
        throw;
    }
    // The layout has ended: the queue's last piece came after the checksum and the length.
    std::string header;
    appendGzipHeader(header, modificationTime());
    deflater.finish(out);
    appendGzipTrailer(
        out, { static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(length & 0xFFFFFFFFu) });
    if (!file) {
        producer.join();
        out.replace(0, headerSize, header);
        return out;
    }
    deflated.push(std::move(out));
    deflated.close();
    producer.join();
    if (writeFailure)
        std::rethrow_exception(writeFailure);
    file->writeAt(0, header);
    return {};
}

} // namespace

std::string TarArchive::gzippedOnTwoThreads(
    std::uint32_t modificationTime, const std::stop_token &stop) const
{
    return gzipLaidOutOnTwoThreads([modificationTime] { return modificationTime; }, stop,
        [this](const PieceSink &sink) { write(sink); });
}

std::string packDocument(std::string_view text, const std::string &sourcePath, const Clock &clock)
{
    std::string indented;
    indented.reserve(text.size() + text.size() / 4);
    reindentJson(text, sourcePath, indented, {});
    return gzipMember(indented, unixSeconds(clock));
}

std::uint64_t compressToVyr(
    const std::string &source, const std::string &target, const Clock &clock)
{
    const std::string packed = namingSubject(
        "cannot pack", source, [&] { return packDocument(readFile(source), source, clock); });
    writeFileAtomically(target, packed);
    return packed.size();
}

bool storedAsListed(std::string_view name)
{
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\')
            return false;
    }
    return true;
}

namespace {

// Raised by the streamed layout at a name the tar could store like another one.
struct NameNotStoredAsListed
{ };

// `known` is let go (on the thread that laid out the stream) once every entry is laid out. With
// `file`, the member is written there instead of returned.
std::string archiveFolder(const std::string &folder, const Clock &clock, KnownContents *known,
    const std::stop_token &stop, FolderListing *listing, bool separateDeflate = false,
    PendingFileWriter *file = nullptr, const std::unordered_set<std::string> *skipped = nullptr)
{
    bool flat = true;
    const std::string base = lastSegment(folder);
    const std::string folderName = base + "/";
    const std::uint32_t folderTime = unixSeconds(clock);
    std::vector<FileIdentity> ancestors;
    std::vector<std::string> *temporaries = listing ? &listing->temporaries : nullptr;
    // The content of one listed file, from the known contents or read now.
    std::uint64_t order = orderSeed;
    auto content = [&](const std::string &path) {
        throwIfStopRequested(stop);
        hashInOrder(order, std::string_view(path).substr(folder.size() + 1));
        const auto it = known ? known->find(path) : KnownContents::const_iterator();
        if (known && it != known->end() && it->second) {
            if (listing)
                listing->files.emplace_back(path, std::nullopt);
            return it->second;
        }
        std::optional<FileIdentity> identity;
        if (listing)
            identity = identityAt(path);
        auto data = std::make_shared<const std::string>(readFile(path));
        if (listing) {
            if (!identity)
                flat = false;
            listing->files.emplace_back(path, identity);
        }
        return std::shared_ptr<const std::string>(std::move(data));
    };
    // The files in the archive's order, kept by the streamed layout for an archive made ahead.
    std::shared_ptr<ArchiveContents> contents;
    auto finishListing = [&] {
        // Tens of thousands of entries: freed here, not where the archive is waited for.
        if (known)
            KnownContents().swap(*known);
        if (!listing)
            return;
        listing->flat = flat;
        listing->order = order;
        if (flat)
            listing->contents = std::move(contents);
        std::sort(listing->files.begin(), listing->files.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
    };
    if (separateDeflate && storedAsListed(folderName)) {
        // While every name is ASCII without a backslash, no entry can replace another: each
        // entry goes into the stream as it is listed and read, while the stream is deflated.
        // The first other name sends the archive the way of the gathered entries below (before
        // anything is written: the file is written only once the whole stream is laid out).
        try {
            return gzipLaidOutOnTwoThreads([&] { return unixSeconds(clock); }, stop,
                [&](const PieceSink &sink) {
                    std::string header;
                    header.reserve(blockSize);
                    writeTarEntry(sink, header, folderName, {}, folderTime);
                    if (listing && listing->keepContents)
                        contents = std::make_shared<ArchiveContents>();
                    listFiles(
                        folder, base, ancestors,
                        [&](const std::string &path, const std::string &relative) {
                            if (!storedAsListed(relative))
                                throw NameNotStoredAsListed();
                            const size_t listed = listing ? listing->files.size() : 0;
                            const std::shared_ptr<const std::string> data = content(path);
                            if (contents) {
                                const bool fromMemory = !listing->files[listed].second;
                                contents->push_back({ path.substr(folder.size() + 1),
                                    fromMemory ? data : nullptr });
                            }
                            writeTarEntry(sink, header, relative, *data, unixSeconds(clock));
                        },
                        flat, temporaries, skipped);
                    writeTarEnd(sink);
                    finishListing();
                },
                file);
        } catch (const NameNotStoredAsListed &) {
            ancestors.clear();
            flat = true;
            order = orderSeed;
            contents.reset();
            if (listing) {
                listing->files.clear();
                listing->temporaries.clear();
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> files; // path, name in the archive
    listFiles(
        folder, base, ancestors,
        [&](const std::string &path, const std::string &relative) {
            throwIfStopRequested(stop);
            files.emplace_back(path, relative);
        },
        flat, temporaries, skipped);
    TarArchive archive;
    archive.add(folderName, std::string(), folderTime);
    for (const auto &[path, relative] : files) {
        std::shared_ptr<const std::string> data = content(path);
        archive.add(relative, std::move(data), unixSeconds(clock));
    }
    finishListing();
    std::string member = archive.gzipped(unixSeconds(clock), stop, separateDeflate);
    if (!file)
        return member;
    file->writeAt(0, member);
    return {};
}

} // namespace

std::uint64_t compressFolderToVyr(
    const std::string &folder, const std::string &target, const Clock &clock)
{
    const std::string packed = namingSubject("cannot archive", folder,
        [&] { return archiveFolder(folder, clock, nullptr, {}, nullptr); });
    writeFileAtomically(target, packed);
    return packed.size();
}

ArchiveFeed::ArchiveFeed(std::unordered_set<std::string> awaited) : _awaited(std::move(awaited)) { }

bool ArchiveFeed::give(const std::string &name, const std::shared_ptr<const std::string> &bytes)
{
    std::lock_guard lock(_mutex);
    const auto [it, added] = _given.try_emplace(name, bytes);
    if (added)
        _changed.notify_all();
    return it->second == bytes;
}

void ArchiveFeed::confirm()
{
    std::lock_guard lock(_mutex);
    _confirmed = true;
    _changed.notify_all();
}

void ArchiveFeed::drop()
{
    std::lock_guard lock(_mutex);
    _dropped = true;
    _changed.notify_all();
}

bool ArchiveFeed::dropped() const
{
    return _dropped.load(std::memory_order_relaxed);
}

std::shared_ptr<const std::string> ArchiveFeed::await(const std::string &name)
{
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _dropped || _given.count(name); });
    if (_dropped)
        throw BuildAbandoned();
    return _given[name];
}

void ArchiveFeed::awaitConfirmation()
{
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _dropped || _confirmed; });
    if (_dropped)
        throw BuildAbandoned();
}

PendingFile packContentsToVyr(const std::string &folder, const std::string &target,
    const Clock &clock, std::shared_ptr<const ArchiveContents> contents, ArchiveFeed &feed,
    const std::stop_token &stop, FolderListing *listing)
{
    PendingFileWriter file(target);
    namingSubject("cannot archive", folder, [&] {
        const std::string base = lastSegment(folder);
        const std::uint32_t folderTime = unixSeconds(clock);
        std::shared_ptr<ArchiveContents> next;
        if (listing) {
            listing->files.reserve(contents->size());
            if (listing->keepContents) {
                next = std::make_shared<ArchiveContents>();
                next->reserve(contents->size());
            }
        }
        bool flat = true;
        std::uint64_t order = orderSeed;
        gzipLaidOutOnTwoThreads([&] { return unixSeconds(clock); }, stop,
            [&](const PieceSink &sink) {
                std::string header;
                header.reserve(blockSize);
                writeTarEntry(sink, header, base + "/", {}, folderTime);
                std::string relative = base + "/";
                const size_t baseSize = relative.size();
                for (const ArchivedFile &archived : *contents) {
                    throwIfStopRequested(stop);
                    if (feed.dropped())
                        throw BuildAbandoned();
                    hashInOrder(order, archived.name);
                    const std::string path = folder + "/" + archived.name;
                    std::shared_ptr<const std::string> data;
                    std::optional<FileIdentity> identity;
                    if (feed.awaits(archived.name))
                        data = feed.await(archived.name);
                    else if (archived.bytes)
                        data = archived.bytes;
                    else {
                        identity = identityAt(path);
                        flat = flat && identity;
                        data = std::make_shared<const std::string>(readFile(path));
                    }
                    if (next)
                        next->push_back({ archived.name, identity ? nullptr : data });
                    if (listing)
                        listing->files.emplace_back(path, identity);
                    relative.resize(baseSize);
                    relative += archived.name;
                    writeTarEntry(sink, header, relative, *data, unixSeconds(clock));
                }
                // Nothing is final before the build has checked what the archive assumed.
                feed.awaitConfirmation();
                writeTarEnd(sink);
                // Tens of thousands of entries: freed here, beside the deflate's last pieces.
                contents.reset();
                if (!listing)
                    return;
                listing->flat = flat;
                listing->order = order;
                if (flat)
                    listing->contents = std::move(next);
                std::sort(listing->files.begin(), listing->files.end(),
                    [](const auto &a, const auto &b) { return a.first < b.first; });
            },
            &file);
    });
    return file.finish();
}

PendingFile packFolderToVyr(const std::string &folder, const std::string &target,
    const Clock &clock, KnownContents known, const std::stop_token &stop, FolderListing *listing,
    bool separateDeflate, const std::unordered_set<std::string> &skipped)
{
    if (!separateDeflate) {
        return PendingFile(target, namingSubject("cannot archive", folder, [&] {
            return archiveFolder(folder, clock, &known, stop, listing, false, nullptr, &skipped);
        }));
    }
    PendingFileWriter file(target);
    namingSubject("cannot archive", folder,
        [&] { return archiveFolder(folder, clock, &known, stop, listing, true, &file, &skipped); });
    return file.finish();
}

} // namespace vyr
