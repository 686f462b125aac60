// The board simulator's run: load the registry image, boot the device manager, report, shut down.
#pragma once

#include <ostream>
#include <string>

namespace kvboard {

extern const char *const kDefaultRegistry;

struct Options {
    std::string regFile;  // empty: the built-in image
    bool echoLog = true;  // print the debug log as it comes
    bool loopbackCom1 = false;  // a loop-back plug on COM1's line: send a line and print what comes back
};

// Boots the board and writes the device table to out; returns the process exit code.
int Run(const Options &opt, std::ostream &out);

}  // namespace kvboard
