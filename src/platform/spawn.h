// Starting the programs named in the settings (editor, viewers, batch files).
// Always an argument vector through posix_spawnp, never a shell command line
// built from data.
#pragma once

#include <string>
#include <vector>

// Starts `program` with `args` (argv[1..]); returns the process id or -1.
// The child is not waited for (SIGCHLD is set to be reaped automatically).
int StartProgram(const std::string& program, const std::vector<std::string>& args);
// Splits a settings value such as "vi -R" into words on blanks (no quoting,
// no expansion); the file name is appended as one more word by the caller.
std::vector<std::string> SplitWords(const std::string& text);
