#include "pkg/utils/memory.h"
#include "program/revozoro/revozoro.h"

int main(int argc, char** argv) {
  utils::BoundArenas();  // before any thread allocates
  return revozoro::StartRevozoro(argc, argv);
}
