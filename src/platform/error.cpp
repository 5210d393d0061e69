/*
 * Builds the long text by following the cause links from the outermost wrapped error inwards: two
 * causes give lines starting "0: " and "1: ", a single one stands without a number.
 */
#include "platform/error.h"

#include <vector>

namespace portrayer {

std::string Error::long_form() const {
    std::string out = message;
    std::vector<const Error*> chain;
    for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) chain.push_back(e);
    if (chain.empty()) return out;
    out += "\n\nCaused by:";
    if (chain.size() == 1) {
        out += "\n    ";
        out += chain[0]->message;
        return out;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        out += "\n    ";
        out += std::to_string(i);
        out += ": ";
        out += chain[i]->message;
    }
    return out;
}

}  // namespace portrayer
