// The lower bound the content build is measured against: zlib level-6 deflate alone, on one
// thread, over the bytes a build compresses (the JSON text of every packed document and the tar
// data of every resource archive). The inputs are recovered from a built output tree and held in
// memory before the clock starts.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_support.h"

namespace {

std::string inflateMember(const std::string &bytes)
{
    z_stream stream {};
    inflateInit2(&stream, 15 + 16);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: vyr_deflate_bound OUTPUT_TREE\n");
        return 2;
    }
    std::vector<std::string> inputs;
    size_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || !(path.ends_with(".vyr") || path.ends_with(".vyr.gzip")))
            continue;
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), {});
        inputs.push_back(inflateMember(bytes));
        total += inputs.back().size();
    }

    timespec cpuStart {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    const auto start = std::chrono::steady_clock::now();
    const size_t compressed = vyr::bench::deflateEach(inputs);
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timespec cpuEnd {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    const double cpuSeconds
        = double(cpuEnd.tv_sec - cpuStart.tv_sec) + double(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
    // wall seconds, CPU seconds, members, bytes in, bytes out
    std::printf("%.4f %.4f %zu %zu %zu\n", seconds, cpuSeconds, inputs.size(), total, compressed);
    return 0;
}
