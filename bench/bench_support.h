#pragma once

// What the in-process benchmarks share: the resource documents of the latency benchmark's corpus
// (a few hundred bytes of text and numbers each), reading packed files back, zlib alone, and
// the median of timings.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

namespace vyr::bench {

inline std::string readBytes(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// The data of a gzip member: what the build compressed into a packed file.
inline std::string inflateMember(const std::string &bytes)
{
    z_stream stream {};
    inflateInit2(&stream, 15 + 16);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    std::vector<char> buffer(1 << 20);
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    return out;
}

// zlib alone, on the calling thread, level 6 as the build uses it (raw deflate, the gzip framing
// left out), over each of `inputs` in turn; returns the compressed bytes in all.
inline size_t deflateEach(const std::vector<std::string> &inputs)
{
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    size_t compressed = 0;
    for (const std::string &input : inputs) {
        deflateReset(&stream);
        out.resize(deflateBound(&stream, static_cast<uLong>(input.size())));
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        compressed += stream.total_out;
    }
    deflateEnd(&stream);
    return compressed;
}

inline std::string resourceText(int index, const std::string &token)
{
    std::string lorem;
    for (int i = 0; i < 40; ++i)
        lorem += "lorem ipsum ";
    std::string values;
    for (int i = 0; i < 50; ++i)
        values += (i ? ", " : "") + std::to_string(i);
    return "{\"resource_id\": \"res" + std::to_string(index) + "\", \"stats\": {\"id\": "
        + std::to_string(index) + ", \"name\": {\"value\": \"Resource " + std::to_string(index)
        + "\"}, \"source\": {\"value\": \"core\"}, \"updated_at\": {\"value\": \"" + token
        + "\"}}, \"body\": {\"text\": \"" + lorem + "\", \"values\": [" + values + "]}}";
}

inline double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace vyr::bench
