// Development builds side by side in one process, on a generated corpus: per round a full build
// without a session, the first (full) build of a session, then edits and an incremental build of
// that session. Prints the median times
// and their ratio to the full build, so that noise on a shared machine cancels out.
// Usage: vyr_incremental_build [SYSTEMS RESOURCES TOUCHED ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "system_builder.h"
#include "system_builder_session.h"

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

int main(int argc, char **argv)
{
    const int systems = argc > 1 ? std::atoi(argv[1]) : 20;
    const int resources = argc > 2 ? std::atoi(argv[2]) : 500;
    const int touched = argc > 3 ? std::atoi(argv[3]) : 10;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 15;
    const fs::path root
        = fs::temp_directory_path() / ("vyr-incremental-" + std::to_string(::getpid()));
    const fs::path input = root / "input";
    const fs::path output = root / "output";
    for (int s = 0; s < systems; ++s) {
        const fs::path system = input / ("system" + std::to_string(s));
        fs::create_directories(system / "resources");
        writeText(system / "system.vyr.json",
            "{\"id\": \"sys" + std::to_string(s)
                + "\", \"name\": \"System\", \"abbreviation\": "
                  "\"S\", \"version\": \"1.0.0\", \"min_app_version\": \"1.0.0\"}");
        for (int r = 0; r < resources; ++r)
            writeText(system / "resources" / ("res" + std::to_string(r) + ".json"),
                vyr::bench::resourceText(r, "2024-01-01"));
    }
    fs::create_directories(output);

    // As in the development loop, the input's changes are reported to the session.
    vyr::BuildSession session;
    session.reportInputChanges(true);
    vyr::BuildOptions options;
    options.reuse = &session;
    // The dev output folder is the tool's own, as in the development loop.
    options.ownsOutputFolder = true;
    vyr::BuildOptions withoutSession;
    auto build = [&](const vyr::BuildOptions &how) {
        const auto start = std::chrono::steady_clock::now();
        vyr::generateAllFiles(input.string(), output.string(), how);
        return vyr::bench::milliseconds(std::chrono::steady_clock::now() - start);
    };
    std::vector<double> plain, full, incremental;
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(build(withoutSession));
        // The first build of a session: full, and it records everything for the next one.
        session.forget();
        full.push_back(build(options));
        for (int s = 0; s < touched; ++s) {
            const fs::path system = input / ("system" + std::to_string(s));
            const fs::path edited
                = system / "resources" / ("res" + std::to_string(round % resources) + ".json");
            writeText(edited,
                vyr::bench::resourceText(round % resources, "edit " + std::to_string(round)));
            session.inputChanged(edited.string());
        }
        incremental.push_back(build(options));
    }
    fs::remove_all(root);
    std::printf("%d systems x %d resources, one edit in each of %d systems, %d rounds\n", systems,
        resources, touched, rounds);
    std::printf("full build without a session median %.1f ms; first build of a session %.1f ms "
                "(%.3f of it)\n",
        vyr::bench::median(plain), vyr::bench::median(full),
        vyr::bench::median(full) / vyr::bench::median(plain));
    std::printf("incremental build median %.1f ms (worst %.1f); incremental / full %.3f\n",
        vyr::bench::median(incremental), *std::max_element(incremental.begin(), incremental.end()),
        vyr::bench::median(incremental) / vyr::bench::median(plain));
}
