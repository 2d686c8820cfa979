/*
 * Cuts the name to 15 bytes, as Linux refuses a longer one outright.
 */
#include "base/utils/threadname.h"

#include <pthread.h>

#include <string>

namespace utils {

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace utils
