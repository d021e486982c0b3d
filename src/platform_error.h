#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vyr {

// The one exception type of the project. Its message names the operation and its subject,
// e.g. "cannot parse /path/x.json:3:7: syntax error ...".
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Runs `work`. An Error it raises whose message does not name `subject` is raised again as
// "OPERATION SUBJECT: message", so that every error says which file it is about.
template<typename Work>
decltype(auto) namingSubject(std::string_view operation, const std::string &subject, Work &&work)
{
    try {
        return work();
    } catch (const Error &error) {
        if (std::string_view(error.what()).find(subject) != std::string_view::npos)
            throw;
        throw Error(std::string(operation) + " " + subject + ": " + error.what());
    }
}

} // namespace vyr
