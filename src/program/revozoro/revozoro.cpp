#include "program/revozoro/revozoro.h"

namespace revozoro {
int StartRevozoro(int, char**) { return 0; }
}  // namespace revozoro
