// The error a collaborator answers for work it does not do; a task that meets it ends
// unsupported. Compared by identity.
#pragma once

#include "base/errors/errors.h"

namespace types {

inline const errors::Sentinel ErrUnsupported{"Unsupported"};

}  // namespace types
