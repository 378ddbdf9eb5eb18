// The qar program as a function: runs the subcommand the operands name, prints to `out` and
// "qar: " messages to `err`, and returns the exit code: 0 success, 1 failure, 2 usage.
#pragma once

#include <cstdio>

int qar_run(int argc, const char* const argv[], FILE* out, FILE* err);

// Copies of the arguments for the run, made before the originals' URL credentials and queries
// are overwritten with '*', so that what others see of the process (ps, /proc) shows no secret
// for as long as it runs (a mount serves for days). Null when no memory is left.
char** arguments_with_secrets_hidden(int argc, char** argv);
void arguments_release(char** copies);
