/*
 * Builds POSIX-domain errors whose text is strerror's message, optionally prefixed by a context.
 */
#include "core/HVError.h"

#include <cstring>

namespace hv {

HVError posixError(int errnum, const std::string& context) {
    std::string text = std::strerror(errnum);
    if (!context.empty()) text = context + ": " + text;
    return HVError{"NSPOSIXErrorDomain", errnum, text};
}

}  // namespace hv
