// The parts of the limit a full build is measured against on a machine of c cores, taken from
// a corpus and the output tree a build made of it:
//
//   B  CPU seconds of zlib level-6 raw deflate alone, on one thread, over every payload the
//      build compresses (each packed document's text and each archive's tar), held in memory
//      before the clock starts;
//   A  the longest single deflate of those: the biggest payload, which is the biggest tar;
//   W  CPU seconds of a file-writing floor: every input file read once, and as many files as the
//      output holds, of the same sizes in the same folders, each written under a temporary name
//      and renamed to its own, on THREADS threads or on one, whichever costs less (many threads
//      creating files in one folder spin on its lock).
//
//   vyr_limit_floor INPUT OUTPUT_TREE SCRATCH THREADS
//
// SCRATCH is emptied and filled by the writing floor; put it on the file system of the build's
// output. Prints one line: "B A W W1 WT", W being the lesser of W1 (one thread) and WT (THREADS).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct OutputFile
{
    std::string path; // below SCRATCH
    std::string temporary;
    size_t size;
};

struct Layout
{
    std::vector<std::string> inputs;
    std::vector<std::string> folders; // below SCRATCH, parents first
    std::vector<OutputFile> files;
    size_t largest = 0;
};

Layout layoutOf(const fs::path &input, const fs::path &output, const fs::path &scratch)
{
    Layout layout;
    for (const auto &entry : fs::recursive_directory_iterator(input)) {
        if (entry.is_regular_file())
            layout.inputs.push_back(entry.path().string());
    }
    layout.folders.push_back(scratch.string());
    for (const auto &entry : fs::recursive_directory_iterator(output)) {
        const fs::path target = scratch / fs::relative(entry.path(), output);
        if (entry.is_directory()) {
            layout.folders.push_back(target.string());
        } else if (entry.is_regular_file()) {
            std::string temporary = target.parent_path().string();
            temporary += "/.";
            temporary += target.filename().string();
            temporary += ".tmp";
            layout.files.push_back({ target.string(), temporary, entry.file_size() });
            layout.largest = std::max(layout.largest, layout.files.back().size);
        }
    }
    return layout;
}

void readOnce(const std::string &path, std::vector<char> &buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) { }
    ::close(fd);
}

void writeAndRename(const OutputFile &file, const std::vector<char> &bytes)
{
    const int fd = ::open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(file.temporary.c_str());
        std::exit(1);
    }
    size_t written = 0;
    while (written < file.size) {
        const ssize_t n = ::write(fd, bytes.data() + written, file.size - written);
        if (n <= 0) {
            std::perror(file.temporary.c_str());
            std::exit(1);
        }
        written += size_t(n);
    }
    ::close(fd);
    if (::rename(file.temporary.c_str(), file.path.c_str()) != 0) {
        std::perror(file.path.c_str());
        std::exit(1);
    }
}

// The CPU seconds of the writing floor on `threads` threads, into an emptied scratch folder.
double writingFloor(const Layout &layout, const fs::path &scratch, unsigned threads)
{
    fs::remove_all(scratch);
    const std::vector<char> bytes(layout.largest, 'x');
    const size_t tasks = layout.inputs.size() + layout.files.size();
    std::atomic<size_t> next = 0;
    const double start = cpuSeconds();
    for (const std::string &folder : layout.folders)
        ::mkdir(folder.c_str(), 0755);
    const auto work = [&] {
        std::vector<char> buffer(1 << 16);
        for (size_t task = next++; task < tasks; task = next++) {
            if (task < layout.inputs.size())
                readOnce(layout.inputs[task], buffer);
            else
                writeAndRename(layout.files[task - layout.inputs.size()], bytes);
        }
    };
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < threads; ++i)
            pool.emplace_back(work);
    }
    const double seconds = cpuSeconds() - start;
    fs::remove_all(scratch);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: vyr_limit_floor INPUT OUTPUT_TREE SCRATCH THREADS\n");
        return 2;
    }
    const fs::path input = argv[1], output = argv[2], scratch = argv[3];
    const unsigned threads = unsigned(std::max(1, std::atoi(argv[4])));

    std::vector<std::string> payloads;
    size_t largest = 0;
    for (const auto &entry : fs::recursive_directory_iterator(output)) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || !(path.ends_with(".vyr") || path.ends_with(".vyr.gzip")))
            continue;
        payloads.push_back(vyr::bench::inflateMember(vyr::bench::readBytes(path)));
        if (payloads.back().size() > payloads[largest].size())
            largest = payloads.size() - 1;
    }
    double start = cpuSeconds();
    vyr::bench::deflateEach(payloads);
    const double all = cpuSeconds() - start;
    const std::vector<std::string> biggest { payloads.at(largest) };
    payloads.clear();
    start = cpuSeconds();
    vyr::bench::deflateEach(biggest);
    const double longest = cpuSeconds() - start;

    const Layout layout = layoutOf(input, output, scratch);
    const double one = writingFloor(layout, scratch, 1);
    const double many = threads > 1 ? writingFloor(layout, scratch, threads) : one;
    std::printf("%.4f %.4f %.4f %.4f %.4f\n", all, longest, std::min(one, many), one, many);
    return 0;
}
