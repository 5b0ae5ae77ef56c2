/*
 * Builds errors for failed system calls, keeping err as the code beside its strerror text.
 */
#include "base/error.h"

#include <cstring>

namespace flashimg {

error system_error(const std::string& file, int err) { return error(file, std::strerror(err), err); }

error system_error(const std::string& file, const std::string& what, int err) {
  return error(file, what + ": " + std::strerror(err), err);
}

}  // namespace flashimg
