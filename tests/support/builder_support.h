#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Readers for the build's compressed outputs, independent of the writers under test: gzip
// members are checked field by field and inflated with zlib, tar archives are split into
// header blocks and data.
namespace vyr::test {

struct GzipMember
{
    std::uint32_t modificationTime = 0;
    std::string deflated; // the raw deflate stream between header and trailer
    std::string data; // inflated, checked against the trailer's CRC-32 and length
};

// Throws std::runtime_error when the bytes are not exactly one gzip member of the build's form
// (flags 0, extra flags 0, operating system 255).
GzipMember readGzipMember(const std::string &bytes);

// The raw deflate stream zlib makes for `data` at level 6, window 15, memory level 8, default
// strategy, cut out of a zlib-made gzip stream.
std::string referenceDeflate(const std::string &data);

struct TarEntry
{
    std::string header; // all 512 bytes
    std::string name; // the name field up to its first NUL
    std::string data;
};

// Splits an archive into entries; checks the zero fill and the two closing blocks, and that
// nothing follows them.
std::vector<TarEntry> readTar(const std::string &bytes);

// A header field as text up to its first NUL.
std::string tarField(const TarEntry &entry, size_t offset, size_t size);

// Every regular file below `root` (links followed), as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string &root);

// Everything below `root`, links not followed: each file's path relative to it with its bytes,
// each folder's with a trailing "/" and no bytes, each link's with "-> " and where it leads.
// Two trees are the same, byte for byte, when their maps are equal.
std::map<std::string, std::string> folderTree(const std::string &root);

} // namespace vyr::test
