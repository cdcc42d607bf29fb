// Running helper programs and the service executable from tests: started
// with arguments (the first is the program's path) and the test's
// environment, their standard output read through a pipe.
#pragma once

#include <string>
#include <vector>

struct RunningProgram {
    int mPid = -1;
    int mOutput = -1;
    int mStatus = -1;
};
RunningProgram StartProgram(const std::vector<std::string>& arguments);
// One line of output without its newline; false at the end of output.
bool ReadProgramLine(RunningProgram& program, std::string* line);
bool HasProgramEnded(RunningProgram& program);
// Reads the rest of the output, waits; the exit status (128 + signal).
int FinishProgram(RunningProgram& program, std::string* output);
int RunProgram(const std::vector<std::string>& arguments, std::string* output);
