// The lower bound the content build is measured against: zlib level-6 deflate alone, on one
// thread, over the bytes a build compresses (the JSON text of every packed document and the tar
// data of every resource archive). The inputs are recovered from a built output tree and held in
// memory before the clock starts.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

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
        inputs.push_back(vyr::bench::inflateMember(vyr::bench::readBytes(path)));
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
