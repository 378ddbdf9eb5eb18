// What both programs do around their work: the switches that stand alone on the command line,
// and the check that standard output took every line.
#pragma once

#include <cstdio>

#include "common/print_line.h"

// Ends a run's output: a run that succeeded (`code` 0) but whose standard output could not be
// written in full (a full disk, a closed descriptor) reports it and returns `output_failed`;
// any other run keeps its code and its one message.
int finish_standard_output(run_output* run, int code, int output_failed);

// The words that stand alone as the only operand: "--help" prints `usage` and "--version"
// "<program> <version>", both on standard output. True when one of them was the operand.
bool ran_standard_switch(int argc, const char* const argv[], run_output* run, const char* program,
                         const char* usage);
