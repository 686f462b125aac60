// The board simulator's run: load the registry image, boot the device manager, report, shut down.
#pragma once

#include <ostream>
#include <string>

namespace kvboard {

extern const char *const kDefaultRegistry;

struct Options {
    std::string regFile;  // empty: the built-in image
    bool echoLog = true;  // print the debug log as it comes
    bool usbHost = false; // give pin 21 to the USB host port instead of the SD card detect
    bool suspend = false; // suspend after the boot; the enter key, pressed a moment later, wakes it
    // The card in each socket: "sd" (the default), "mmc", "empty", or the path of an image file that
    // backs an SD card.
    std::string cards[2] = {"sd", "sd"};
    bool loopbackCom1 = false;  // a loop-back plug on COM1's line: send a line and print what comes back
    // Boot the slot loader with the stand-alone memory-card driver in place of the two SD host keys.
    bool standalone = false;
};

// Boots the board and writes the device table to out; returns the process exit code.
int Run(const Options &opt, std::ostream &out);

}  // namespace kvboard
