#pragma once

// What the in-process benchmarks share: the resource documents of the latency benchmark's corpus
// (a few hundred bytes of text and numbers each) and the median of timings.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vyr::bench {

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
