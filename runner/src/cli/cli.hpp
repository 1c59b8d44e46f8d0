#pragma once

namespace corvane::cli {

// The program's main: parses the command tree, runs the command and returns the exit status.
int main(int argc, char** argv);

} // namespace corvane::cli
