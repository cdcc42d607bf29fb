// Running outside programs from tests, never through a shell: a program is
// started with an argument vector (the first names the program: a path, or
// a name looked up on PATH when it has no '/') and the test's environment,
// its standard output read through a pipe. Options add environment
// entries, feed standard input and say where standard error goes.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum ProgramErrorOutput {
    eErrorOutput_Inherit,     // the test's own standard error
    eErrorOutput_Discard,     // /dev/null
    eErrorOutput_IntoOutput,  // mixed into the standard output the test reads
};

// Built by chaining: ProgramOptions().InputFile(path).Errors(eErrorOutput_Discard).
struct ProgramOptions {
    // A "NAME=value" entry added to the test's environment, replacing NAME
    // if the test's environment has it.
    ProgramOptions& Environment(std::string entry) {
        mEnvironment.push_back(std::move(entry));
        return *this;
    }
    // Standard input (at most one of these; without any, the test's own):
    // these bytes, then the end of input;
    ProgramOptions& Input(std::string bytes) {
        mInput = std::move(bytes);
        return *this;
    }
    // this file;
    ProgramOptions& InputFile(std::string path) {
        mInputFile = std::move(path);
        return *this;
    }
    // a pipe the test writes with WriteProgramInput and ends with CloseProgramInput.
    ProgramOptions& InputPipe() {
        mInputPipe = true;
        return *this;
    }
    ProgramOptions& Errors(ProgramErrorOutput errors) {
        mErrors = errors;
        return *this;
    }

    std::vector<std::string> mEnvironment;
    std::optional<std::string> mInput;
    std::string mInputFile;
    bool mInputPipe = false;
    ProgramErrorOutput mErrors = eErrorOutput_Inherit;
};

struct RunningProgram {
    int mPid = -1;        // > 0 while it runs unreaped
    int mOutput = -1;     // read end of its standard output
    int mInput = -1;      // write end of its standard input (mInputPipe)
    int mStatus = -1;     // exit status, 128 + signal when a signal ended it
    int mStartError = 0;  // errno value when it could not be started
};

// A program that could not be started (not found, not executable, input
// file missing) has mPid <= 0 and mStartError set.
RunningProgram StartProgram(const std::vector<std::string>& arguments, const ProgramOptions& options = {});
// Writes to its standard input (mInputPipe); false when the program has
// closed it or ended.
bool WriteProgramInput(RunningProgram& program, const std::string& bytes);
void CloseProgramInput(RunningProgram& program);
// One line of output without its newline; false at the end of output.
bool ReadProgramLine(RunningProgram& program, std::string* line);
bool HasProgramEnded(RunningProgram& program);
// Sends `signal` to a program that still runs.
void StopProgram(RunningProgram& program, int signal = SIGTERM);
// Ends its input, reads the rest of the output, waits; the exit status
// (128 + signal; -1 when it never started). A program still running after
// `deadline` is killed (status 137) and the test told so on stderr.
int FinishProgram(RunningProgram& program, std::string* output,
                  std::chrono::milliseconds deadline = std::chrono::minutes(5));
// Starts, reads all output, waits: the exit status, -1 when it could not
// be started.
int RunProgram(const std::vector<std::string>& arguments, std::string* output, const ProgramOptions& options = {});
// Whether `name` is an executable file on PATH (or, with a '/', at that path).
bool HaveProgram(const std::string& name);
