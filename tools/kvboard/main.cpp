// kvboard: boots the simulated KV7140DK and prints the boot log and the device table.
#include <cstring>
#include <iostream>

#include "board_run.h"

static int Usage() {
    std::cerr << "usage: kvboard [--reg FILE] [--quiet] [--loopback]\n"
                 "  --reg FILE  registry image to boot instead of the built-in one\n"
                 "  --quiet     print only the device table, not the boot log\n"
                 "  --loopback  loop-back plug on COM1: send a line and print what came back\n";
    return 2;
}

int main(int argc, char **argv) {
    kvboard::Options opt;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reg") && i + 1 < argc)
            opt.regFile = argv[++i];
        else if (!strcmp(argv[i], "--quiet"))
            opt.echoLog = false;
        else if (!strcmp(argv[i], "--loopback"))
            opt.loopbackCom1 = true;
        else
            return Usage();
    }
    return kvboard::Run(opt, std::cout);
}
