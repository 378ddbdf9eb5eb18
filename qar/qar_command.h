// The qar program as a function: runs the subcommand the operands name, prints to `out` and
// "qar: " messages to `err`, and returns the exit code: 0 success, 1 failure, 2 usage.
#pragma once

#include <cstdio>

int qar_run(int argc, const char* const argv[], FILE* out, FILE* err);
