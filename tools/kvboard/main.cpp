// kvboard: boots the simulated KV7140DK and prints the boot log and the device table.
#include <cstring>
#include <iostream>

#include "board_run.h"

static int Usage() {
    std::cerr << "usage: kvboard [--reg FILE] [--quiet] [--card0 KIND] [--card1 KIND] [--standalone]\n"
                 "  --reg FILE    registry image to boot instead of the built-in one\n"
                 "  --quiet       print only the device table, not the boot log\n"
                 "  --cardN KIND  card in socket N: sd (default), mmc, empty, or an image file path\n"
                 "  --standalone  slot loader and stand-alone card driver instead of the SD host driver\n";
    return 2;
}

int main(int argc, char **argv) {
    kvboard::Options opt;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reg") && i + 1 < argc)
            opt.regFile = argv[++i];
        else if (!strcmp(argv[i], "--quiet"))
            opt.echoLog = false;
        else if (!strcmp(argv[i], "--card0") && i + 1 < argc)
            opt.cards[0] = argv[++i];
        else if (!strcmp(argv[i], "--card1") && i + 1 < argc)
            opt.cards[1] = argv[++i];
        else if (!strcmp(argv[i], "--standalone"))
            opt.standalone = true;
        else
            return Usage();
    }
    return kvboard::Run(opt, std::cout);
}
