#include "program/revozoro/revozoro.h"

int main(int argc, char** argv) { return revozoro::StartRevozoro(argc, argv); }
