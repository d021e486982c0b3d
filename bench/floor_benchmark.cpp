// A build side by side with its floor, in one process: zlib level-6 deflate alone, on one thread,
// over the bytes that this build had to compress, recovered from the output it has just built
// and held in memory before the clock starts. The ratio of each round is taken against the floor
// of the same round, so that the load of a shared machine cancels out as far as it can.
//
//   vyr_floor_benchmark full INPUT ROUNDS   a build into an empty folder, no session; the floor
//                                           is every packed document, catalogue and archive
//   vyr_floor_benchmark edit INPUT ROUNDS   the first build of a session, then per round one
//                                           resource document of the first system, picked at
//                                           random (the same ones in every run), is rewritten,
//                                           reported to the session as the folder watcher
//                                           does, and the session builds; timed from the write
//                                           to the build's return. The floor is that system's
//                                           tar and resource catalogue (what one edit must
//                                           deflate whole), plus the edited document and
//                                           systems.json; the edit is also set against zlib
//                                           alone over the tar, its one serial stream.
//   vyr_floor_benchmark peak-full|peak-edit INPUT ROUNDS
//                                           the same without the floor, for peak memory
//                                           (VmHWM is printed at the end)
//
// Prints per round "wall cpu floorWall floorCpu" and the medians of the ratios. CPU time is the
// process's (every thread), so a build on two cores can take more CPU than wall time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "system_builder.h"
#include "system_builder_session.h"

namespace fs = std::filesystem;

namespace {

using vyr::bench::inflateMember;
using vyr::bench::readBytes;

struct Times
{
    double wall = 0;
    double cpu = 0;
};

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

template<typename Work> Times timed(Work &&work)
{
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    Times times;
    times.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.cpu = cpuSeconds() - cpuStart;
    return times;
}

// zlib alone, one thread, level 6 as the build uses it, over `inputs` held in memory.
Times deflateAlone(const std::vector<std::string> &inputs)
{
    return timed([&] { vyr::bench::deflateEach(inputs); });
}

// The uncompressed bytes of every packed file below `output`.
std::vector<std::string> everythingCompressed(const fs::path &output)
{
    std::vector<std::string> inputs;
    for (const auto &entry : fs::recursive_directory_iterator(output)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && (path.ends_with(".vyr") || path.ends_with(".vyr.gzip")))
            inputs.push_back(inflateMember(readBytes(entry.path())));
    }
    return inputs;
}

size_t totalSize(const std::vector<std::string> &inputs)
{
    size_t total = 0;
    for (const std::string &input : inputs)
        total += input.size();
    return total;
}

long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

void report(const char *what, const std::vector<Times> &build, const std::vector<Times> &floor)
{
    std::vector<double> wallRatio, cpuRatio, wall, cpu, floorWall, floorCpu;
    for (size_t i = 0; i < build.size(); ++i) {
        std::printf("round %zu: %s %.3f s wall %.3f s cpu; floor %.3f s wall %.3f s cpu\n", i, what,
            build[i].wall, build[i].cpu, floor[i].wall, floor[i].cpu);
        wall.push_back(build[i].wall);
        cpu.push_back(build[i].cpu);
        floorWall.push_back(floor[i].wall);
        floorCpu.push_back(floor[i].cpu);
        wallRatio.push_back(build[i].wall / floor[i].wall);
        cpuRatio.push_back(build[i].cpu / floor[i].cpu);
    }
    using vyr::bench::median;
    std::printf("%s: median wall %.3f s, cpu %.3f s; floor (1 core) wall %.3f s, cpu %.3f s\n",
        what, median(wall), median(cpu), median(floorWall), median(floorCpu));
    std::printf("%s: median of per-round ratios to the floor: wall/wall %.3f, cpu/cpu %.3f "
                "(best round wall/wall %.3f)\n",
        what, median(wallRatio), median(cpuRatio),
        *std::min_element(wallRatio.begin(), wallRatio.end()));
}

// The resource documents of the first system folder, sorted.
std::vector<fs::path> firstSystemDocuments(const fs::path &input, fs::path &systemName)
{
    std::vector<fs::path> systems;
    for (const auto &entry : fs::directory_iterator(input)) {
        if (entry.is_directory() && fs::exists(entry.path() / "system.vyr.json"))
            systems.push_back(entry.path());
    }
    std::sort(systems.begin(), systems.end());
    systemName = systems.at(0).filename();
    std::vector<fs::path> documents;
    for (const auto &entry : fs::directory_iterator(systems[0] / "resources")) {
        if (entry.path().extension() == ".json")
            documents.push_back(entry.path());
    }
    std::sort(documents.begin(), documents.end());
    if (documents.empty())
        throw std::runtime_error("no resource document in " + systems[0].string());
    return documents;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(
            stderr, "usage: vyr_floor_benchmark full|edit|peak-full|peak-edit INPUT ROUNDS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path input = argv[2];
    const int rounds = std::atoi(argv[3]);
    const bool withFloor = !mode.starts_with("peak-");
    const bool edit = mode.ends_with("edit");
    const fs::path output
        = fs::temp_directory_path() / ("vyr-floor-out-" + std::to_string(::getpid()));
    fs::remove_all(output);

    std::vector<Times> build, floor;
    if (!edit) {
        for (int round = 0; round < rounds; ++round) {
            fs::remove_all(output);
            build.push_back(
                timed([&] { vyr::generateAllFiles(input.string(), output.string(), true); }));
            if (withFloor) {
                const std::vector<std::string> inputs = everythingCompressed(output);
                floor.push_back(deflateAlone(inputs));
                if (round == 0)
                    std::printf(
                        "%zu members, %zu bytes compressed\n", inputs.size(), totalSize(inputs));
            }
        }
    } else {
        fs::path systemName;
        const std::vector<fs::path> documents = firstSystemDocuments(input, systemName);
        std::mt19937 random(30);
        vyr::BuildSession session;
        session.reportInputChanges(true);
        vyr::BuildOptions options;
        options.reuse = &session;
        const Times first
            = timed([&] { vyr::generateAllFiles(input.string(), output.string(), options); });
        std::printf("first build of the session: %.3f s wall, %.3f s cpu\n", first.wall, first.cpu);
        const fs::path systemOutput = output / systemName;
        std::vector<Times> tarFloor;
        std::map<fs::path, std::string> originals;
        for (int round = 0; round < rounds; ++round) {
            const fs::path document = documents[random() % documents.size()];
            // Edited from its original text, which is put back at the end.
            if (!originals.count(document))
                originals[document] = readBytes(document);
            const std::string &original = originals[document];
            // A change of the text that keeps the document's resource file name.
            std::string edited = original;
            const size_t brace = edited.rfind('}');
            edited.insert(brace, ", \"edit\": " + std::to_string(round));
            build.push_back(timed([&] {
                std::ofstream(document, std::ios::binary | std::ios::trunc) << edited;
                session.inputChanged(document.string());
                vyr::generateAllFiles(input.string(), output.string(), options);
            }));
            if (withFloor) {
                std::vector<std::string> inputs;
                inputs.push_back(inflateMember(readBytes(systemOutput / "resources.vyr.gzip")));
                inputs.push_back(readBytes(systemOutput / "resources.json"));
                inputs.push_back(readBytes(output / "systems.json"));
                inputs.push_back(edited);
                floor.push_back(deflateAlone(inputs));
                tarFloor.push_back(deflateAlone({ inputs[0] }));
                if (round == 0)
                    std::printf("floor: tar %zu bytes, catalogue %zu bytes\n", inputs[0].size(),
                        inputs[1].size());
            }
        }
        for (const auto &[document, original] : originals)
            std::ofstream(document, std::ios::binary | std::ios::trunc) << original;
        if (withFloor)
            report("one edit against zlib alone over the tar", build, tarFloor);
    }
    fs::remove_all(output);
    if (withFloor)
        report(edit ? "one edit" : "full build", build, floor);
    else
        std::printf("%s: median wall %.3f s\n", mode.c_str(), vyr::bench::median([&] {
            std::vector<double> wall;
            for (const Times &t : build)
                wall.push_back(t.wall);
            return wall;
        }()));
    std::printf("peak memory (VmHWM) %ld KiB\n", peakKiB());
}
