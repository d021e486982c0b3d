#pragma once

// The resource documents of the generated benchmark corpus, as bench/generate_corpus.py and the
// latency benchmark write them: a few hundred bytes of text and numbers each.
#include <string>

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

} // namespace vyr::bench
