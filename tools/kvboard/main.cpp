// kvboard: boots the simulated KV7140DK and prints the boot log and the device table.
#include <cstring>
#include <iostream>

#include "board_run.h"

static int Usage() {
    std::cerr << "usage: kvboard [--reg FILE] [--quiet] [--usb-host] [--suspend]\n"
                 "  --reg FILE  registry image to boot instead of the built-in one\n"
                 "  --quiet     print only the device table, not the boot log\n"
                 "  --usb-host  boot the USB host port; pin 21 is then its port B enable, not the SD\n"
                 "              card detect (the SD drivers are not loaded)\n"
                 "  --suspend   after the boot, suspend the system; the enter key wakes it\n";
    return 2;
}

int main(int argc, char **argv) {
    kvboard::Options opt;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reg") && i + 1 < argc)
            opt.regFile = argv[++i];
        else if (!strcmp(argv[i], "--quiet"))
            opt.echoLog = false;
        else if (!strcmp(argv[i], "--usb-host"))
            opt.usbHost = true;
        else if (!strcmp(argv[i], "--suspend"))
            opt.suspend = true;
        else
            return Usage();
    }
    return kvboard::Run(opt, std::cout);
}
