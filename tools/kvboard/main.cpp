// kvboard: boots the simulated KV7140DK and prints the boot log and the device table.
#include <cstring>
#include <iostream>

#include "board_run.h"

// Turns the command line into an Options value and passes it to Run, whose result becomes the exit
// code. An unrecognised argument stops the parse through Usage, which writes to stderr and so
// keeps its text out of the report on stdout.
static int Usage() {
    std::cerr << "usage: kvboard [--reg FILE] [--quiet] [--usb-host] [--suspend] [--card0 KIND] [--card1 KIND] [--loopback] [--standalone]\n"
                 "  --reg FILE    registry image to boot instead of the built-in one\n"
                 "  --quiet       print only the device table, not the boot log\n"
                 "  --usb-host    boot the USB host port; pin 21 is then its port B enable, not the SD\n"
                 "                card detect (the SD drivers are not loaded)\n"
                 "  --suspend     after the boot, suspend the system; the enter key wakes it\n"
                 "  --cardN KIND  card in socket N: sd (default), mmc, empty, or an image file path\n"
                 "  --loopback    loop-back plug on COM1: send a line and print what came back\n"
                 "  --standalone  slot loader and stand-alone card driver instead of the SD host driver\n";
    // main returns this value as the exit status, without calling Run.
    return 2;
}

int main(int argc, char **argv) {
    kvboard::Options opt;
    for (int i = 1; i < argc; ++i) {
        // The bound test keeps ++i inside argv: a trailing "--reg" fails it, matches no later
        // branch and ends in Usage.
        if (!strcmp(argv[i], "--reg") && i + 1 < argc)
            opt.regFile = argv[++i];
        else if (!strcmp(argv[i], "--quiet"))
            opt.echoLog = false;
        else if (!strcmp(argv[i], "--usb-host"))
            opt.usbHost = true;
        else if (!strcmp(argv[i], "--suspend"))
            opt.suspend = true;
        else if (!strcmp(argv[i], "--card0") && i + 1 < argc)
            opt.cards[0] = argv[++i];
        else if (!strcmp(argv[i], "--card1") && i + 1 < argc)
            opt.cards[1] = argv[++i];
        else if (!strcmp(argv[i], "--loopback"))
            opt.loopbackCom1 = true;
        else if (!strcmp(argv[i], "--standalone"))
            opt.standalone = true;
        else
            return Usage();
    }
    // Combinations such as --usb-host with --card0 reach Run as given.
    return kvboard::Run(opt, std::cout);
}
