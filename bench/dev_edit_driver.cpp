// One edit after another in a 1 x 20 000 system, each followed by an incremental build of one
// development session, as the development loop runs them; prints the median build. Built by hand
// against a tree's own core library, so that two trees can be set side by side:
//   g++ -O2 -std=c++20 [-DOWNED] [-DWALK] -ITREE/src -ITREE/bench bench/dev_edit_driver.cpp \
//     TREE/build/release/src/libvyr_core.a $(pkg-config --libs Qt6Core Qt6Concurrent icu-uc zlib) \
//     -lsimdjson -lpthread -o dev_edit && ./dev_edit 20
// -DOWNED marks the output folder as the tool's own (trees that have ownsOutputFolder); -DWALK
// adds the walk over the whole output folder that the development loop made after each build
// before the build said what it put in place (trees that still have ServedFolderChanges).
#include "bench_support.h"
#include "system_builder.h"
#if __has_include("system_builder_session.h")
#include "system_builder_session.h"
#else
#include "system_builder_cache.h"
#endif
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>
#ifdef WALK
#include "local_server_folder_changes.h"
#endif
namespace fs = std::filesystem;
static void writeText(const fs::path &p, const std::string &t)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << t;
}
int main(int argc, char **argv)
{
    const int n = 20000, rounds = argc > 1 ? atoi(argv[1]) : 30;
    const fs::path root = fs::temp_directory_path() / ("vyr-dev-edit-" + std::to_string(getpid()));
    const fs::path input = root / "input", output = root / "output";
    const fs::path system = input / "system0";
    fs::create_directories(system / "resources");
    writeText(system / "system.vyr.json",
        "{\"id\": \"sys0\", \"name\": \"System\", \"abbreviation\": \"S\", \"version\": \"1.0.0\", "
        "\"min_app_version\": \"1.0.0\"}");
    for (int r = 0; r < n; ++r)
        writeText(system / "resources" / ("res" + std::to_string(r) + ".json"),
            vyr::bench::resourceText(r, "2024-01-01"));
    fs::create_directories(output);
    vyr::BuildSession session;
    session.reportInputChanges(true);
    vyr::BuildOptions options;
    options.reuse = &session;
#ifdef OWNED
    options.ownsOutputFolder = true;
#endif
    vyr::generateAllFiles(input.string(), output.string(), options);
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const fs::path edited = system / "resources" / ("res" + std::to_string(i) + ".json");
        writeText(edited, vyr::bench::resourceText(i, "edit " + std::to_string(i)));
        session.inputChanged(edited.string());
        auto s = std::chrono::steady_clock::now();
        vyr::generateAllFiles(input.string(), output.string(), options);
#ifdef WALK
        static vyr::ServedFolderChanges changes;
        changes.update(output.string());
#endif
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s)
                        .count());
    }
    std::sort(t.begin(), t.end());
    std::printf("median %.1f ms\n", t[t.size() / 2]);
    fs::remove_all(root);
}
