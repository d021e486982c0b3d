/*
 * Takes the build's gzip and tar outputs apart and throws when they are not of the expected form.
 * readGzipMember and referenceDeflate both cut a bare deflate stream out from between a 10-byte
 * header and an 8-byte trailer, so a test can compare the two directly. filesBelow and folderTree
 * turn a folder into sorted values that do not depend on directory order.
 */
#include "builder_support.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <zlib.h>

#include "platform_file.h"

namespace vyr::test {

namespace {

// Bytes 78 56 34 12 give 0x12345678: the loop starts at the highest byte. The cast keeps a byte of
// 0x80 or more from being sign-extended over the others.
std::uint32_t littleEndian(const std::string &bytes, size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

} // namespace

GzipMember readGzipMember(const std::string &bytes)
{
    // Header and trailer alone take 18 bytes, so the fixed offsets below stay inside the input.
    if (bytes.size() < 18 || bytes.compare(0, 4, std::string("\x1F\x8B\x08\x00", 4)) != 0
        || bytes[8] != '\0' || bytes[9] != '\xFF')
        throw std::runtime_error("not a gzip member of the expected form");
    GzipMember member;
    member.modificationTime = littleEndian(bytes, 4);
    member.deflated = bytes.substr(10, bytes.size() - 18);

    z_stream stream {};
    // Negative window bits make zlib expect raw deflate without a checksum, hence the trailer
    // checks below.
    if (inflateInit2(&stream, -15) != Z_OK)
        throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef *>(member.deflated.data());
    stream.avail_in = static_cast<uInt>(member.deflated.size());
    char buffer[65536];
    int status = Z_OK;
    // A cut-off stream ends the loop too: inflate returns Z_BUF_ERROR once it can make no
    // progress.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        member.data.append(buffer, sizeof buffer - stream.avail_out);
    }
    const bool complete = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete)
        throw std::runtime_error("the deflate stream is broken or followed by extra bytes");
    const auto crc
        = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(member.data.data()),
            static_cast<uInt>(member.data.size())));
    if (littleEndian(bytes, bytes.size() - 8) != crc)
        throw std::runtime_error("CRC-32 mismatch");
    if (littleEndian(bytes, bytes.size() - 4) != static_cast<std::uint32_t>(member.data.size()))
        throw std::runtime_error("length mismatch");
    return member;
}

std::string referenceDeflate(const std::string &data)
{
    // windowBits 15 + 16 asks zlib for its own gzip wrapper around the same deflate stream.
    z_stream stream {};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Room for the whole result, wrapper included, lets a single deflate call with Z_FINISH reach
    // Z_STREAM_END.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out.substr(10, out.size() - 18);
}

std::vector<TarEntry> readTar(const std::string &bytes)
{
    if (bytes.size() % 512 != 0 || bytes.size() < 1024)
        throw std::runtime_error("archive size is not a multiple of 512 or too small");
    std::vector<TarEntry> entries;
    size_t offset = 0;
    const std::string zeroBlock(512, '\0');
    // At least 1024 bytes remain at offset on each pass, by the size check above and the one
    // closing the loop.
    while (bytes.compare(offset, 512, zeroBlock) != 0) {
        TarEntry entry;
        entry.header = bytes.substr(offset, 512);
        entry.name = tarField(entry, 0, 100);
        const size_t size = std::stoull(tarField(entry, 124, 12), nullptr, 8);
        entry.data = bytes.substr(offset + 512, size);
        // Data fills whole blocks: 700 bytes round up to 1024, so the next header is 1536 bytes
        // on. When only zeros follow, the search gives npos, the largest value, and the check
        // passes.
        const size_t padded = (size + 511) / 512 * 512;
        if (bytes.find_first_not_of('\0', offset + 512 + size) < offset + 512 + padded)
            throw std::runtime_error("non-zero fill after " + entry.name);
        offset += 512 + padded;
        entries.push_back(std::move(entry));
        if (offset + 1024 > bytes.size())
            throw std::runtime_error("archive ends without two zero blocks");
    }
    // The loop stopped at the first zero block; a third one would leave offset + 1024 short of the
    // size.
    if (offset + 1024 != bytes.size() || bytes.compare(offset + 512, 512, zeroBlock) != 0)
        throw std::runtime_error("archive does not end with exactly two zero blocks");
    return entries;
}

std::string tarField(const TarEntry &entry, size_t offset, size_t size)
{
    // A field filled to its end has no NUL: find gives npos and the whole field is kept.
    const std::string field = entry.header.substr(offset, size);
    return field.substr(0, field.find('\0'));
}

std::vector<std::string> filesBelow(const std::string &root)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        // This follows a link to a file, but the iterator does not enter linked folders.
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(root).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::map<std::string, std::string> folderTree(const std::string &root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        // Asked first, since is_directory follows links and would record a link to a folder as a
        // folder.
        if (entry.is_symlink())
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name + "/"] = {};
        else
            tree[name] = readFile(entry.path().string());
    }
    return tree;
}

} // namespace vyr::test
