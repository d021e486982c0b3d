// The build's re-indenter over every document of a corpus, on one thread, against nlohmann's
// parse and the indented writer over the same documents in the same round (the same code in
// every build of the project, so the ratio of two builds' re-indenters can be read from their
// ratios to it). The documents are held in memory before the clock starts.
//
//   vyr_json_benchmark CORPUS ROUNDS
//
// Prints the medians of the rounds: "tree S reindent S ratio R documents N declined D", where
// D counts the documents that the fast way leaves to nlohmann's (where the build has one).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "system_builder_json.h"
#if __has_include("system_builder_json_fast.h")
#include "system_builder_json_fast.h"
#define VYR_HAS_FAST_JSON 1
#endif

namespace fs = std::filesystem;

namespace {

struct Document
{
    std::string path;
    std::string text;
};

template<typename Work> double seconds(Work &&work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vyr_json_benchmark CORPUS ROUNDS\n");
        return 2;
    }
    std::vector<Document> documents;
    for (const auto &entry : fs::recursive_directory_iterator(argv[1])) {
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            documents.push_back({ entry.path().string(), vyr::bench::readBytes(entry.path()) });
    }
    const int rounds = std::max(1, std::atoi(argv[2]));

    size_t declined = 0;
#ifdef VYR_HAS_FAST_JSON
    for (const Document &document : documents) {
        std::string out;
        vyr::ReindentedDocument read;
        if (!vyr::reindentJsonFast(document.text, out, { "stats", "resource_id" }, read))
            ++declined;
    }
#endif

    std::vector<double> tree, reindent, ratio;
    std::string out;
    size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        tree.push_back(seconds([&] {
            for (const Document &document : documents) {
                out.clear();
                vyr::appendIndentedJson(out, vyr::parseJson(document.text, document.path));
                bytes += out.size();
            }
        }));
        reindent.push_back(seconds([&] {
            for (const Document &document : documents) {
                out.clear();
                // As the build reads a resource document.
                vyr::reindentJson(document.text, document.path, out, { "stats", "resource_id" });
                bytes += out.size();
            }
        }));
        ratio.push_back(tree.back() / reindent.back());
    }
    using vyr::bench::median;
    std::printf("tree %.4f reindent %.4f ratio %.2f documents %zu declined %zu (%zu bytes)\n",
        median(tree), median(reindent), median(ratio), documents.size(), declined, bytes);
    return 0;
}
