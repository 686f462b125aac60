// What the models report about the drivers: driver errors (an offset a block does not have, DMA outside
// RAM, a protocol violation) and uses the models knowingly do not cover; and the driver errors the
// platform itself sees (a close of a handle that is not open). All go to the captured log and are
// counted, so the test rig fails a test that caused any.
#include <mutex>

#include "kv_bus.h"
#include "kv_internal.h"

namespace kv {
namespace {
struct Reports {
    unsigned count = 0;
    std::string text;
};
struct ModelLog {
    std::mutex mu;
    Reports errors;
    Reports notModelled;
    Reports platform;
};
ModelLog &Log() {
    static ModelLog *l = new ModelLog;  // never destroyed: model threads may outlive main
    return *l;
}

void Add(Reports ModelLog::*which, const char *prefix, const std::string &text) {
    ModelLog &l = Log();
    {
        std::lock_guard<std::mutex> lk(l.mu);
        Reports &r = l.*which;
        ++r.count;
        r.text += text + "\n";
    }
    LogAppend(std::string(prefix) + text + "\r\n");
}

unsigned Count(Reports ModelLog::*which) {
    ModelLog &l = Log();
    std::lock_guard<std::mutex> lk(l.mu);
    return (l.*which).count;
}

std::string Text(Reports ModelLog::*which) {
    ModelLog &l = Log();
    std::lock_guard<std::mutex> lk(l.mu);
    return (l.*which).text;
}
}  // namespace

void ModelError(const std::string &text) { Add(&ModelLog::errors, "MODEL ERROR: ", text); }
unsigned ModelErrorCount() { return Count(&ModelLog::errors); }
std::string ModelErrors() { return Text(&ModelLog::errors); }

void ModelErrorsClear() {
    ModelLog &l = Log();
    std::lock_guard<std::mutex> lk(l.mu);
    l.errors = Reports();
    l.notModelled = Reports();
}

void ModelNotModelled(const std::string &text) { Add(&ModelLog::notModelled, "NOT MODELLED: ", text); }
unsigned ModelNotModelledCount() { return Count(&ModelLog::notModelled); }
std::string ModelNotModelledText() { return Text(&ModelLog::notModelled); }

void DriverError(const std::string &text) { Add(&ModelLog::platform, "DRIVER ERROR: ", text); }
unsigned DriverErrorCount() { return Count(&ModelLog::platform); }
std::string DriverErrors() { return Text(&ModelLog::platform); }

void DriverErrorsClear() {
    ModelLog &l = Log();
    std::lock_guard<std::mutex> lk(l.mu);
    l.platform = Reports();
}

}  // namespace kv
