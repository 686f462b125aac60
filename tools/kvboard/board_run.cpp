#include "board_run.h"

#include <iomanip>

#include "kv_host.h"
#include "sim/kv7140dk.h"

namespace kvboard {

static void PrintTable(std::ostream &out) {
    const auto boot = kv::DevMgrBootLog();
    out << "\nDevices (" << boot.size() << ")\n";
    out << std::left << std::setw(8) << "NAME" << std::setw(18) << "LIBRARY" << std::setw(36) << "KEY"
        << "STATE\n";
    for (const auto &e : boot) {
        out << std::left << std::setw(8) << (e.name.empty() ? "-" : e.name) << std::setw(18) << e.dll
            << std::setw(36) << e.deviceKey << (e.active ? "active" : "failed: " + e.why) << "\n";
    }
}

int Run(const Options &opt, std::ostream &out) {
    kv::LogSetEcho(opt.echoLog);
    sim::Board board;
    sim::AddBoardDevices(board);
    std::string err;
    bool loaded = opt.regFile.empty() ? kv::RegLoadText(kDefaultRegistry, &err) : kv::RegLoadFile(opt.regFile, &err);
    if (!loaded) {
        out << "kvboard: registry image " << (opt.regFile.empty() ? "(built-in)" : opt.regFile) << ": " << err
            << "\n";
        return 2;
    }
    out << "kvboard: KV7140DK, master clock 100 MHz, booting the device manager\n";
    unsigned n = kv::DevMgrBoot();
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    kv::DevMgrShutdown();
    return 0;
}

}  // namespace kvboard
