#pragma once

#include "system_builder_json.h"

// Shared by the tests and the fuzz targets that compare two ways of reading a document: header
// only, since the fuzz targets link no test support.
namespace vyr::test {

// The same value with the same kinds of number throughout, and members in the same order.
inline bool identicalJson(const Json &a, const Json &b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        auto other = b.begin();
        for (auto it = a.begin(); it != a.end(); ++it, ++other) {
            if (it.key() != other.key() || !identicalJson(*it, *other))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i) {
            if (!identicalJson(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

} // namespace vyr::test
