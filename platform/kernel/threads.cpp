// Threads: suspended start, resume, exit codes, join by waiting on the handle, recorded priorities.
#include <thread>
#include <vector>

#include "kv_internal.h"

namespace kv {
namespace {

std::atomic<DWORD> g_nextTid{0x100};

class Thread : public KObject {
public:
    Thread() : KObject(ObjType::Thread), tid(g_nextTid.fetch_add(1)) {}
    const DWORD tid;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID param = nullptr;
    DWORD suspendCount = 0;  // guarded by the kernel lock
    bool started = false;     // the start routine was entered (guarded by the kernel lock)
    bool terminated = false;  // ended by TerminateThread before it ran (guarded by the kernel lock)
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    std::atomic<int> priority{CE_THREAD_PRIO_DEFAULT};
    bool Waitable() const override { return true; }
    bool Signalled(DWORD) const override { return finished; }
};

struct ThreadExit {
    DWORD code;
};

thread_local Thread *t_self = nullptr;

// Threads the platform did not start (main, a model's) get a record on first use; the records stay
// reachable for the life of the process.
Thread *Self() {
    if (!t_self) {
        static std::mutex *mu = new std::mutex;
        static std::vector<Thread *> *foreign = new std::vector<Thread *>;
        t_self = new Thread();
        std::lock_guard<std::mutex> lk(*mu);
        foreign->push_back(t_self);
    }
    return t_self;
}

// The thread stops counting as live before a join can see it finished.
void Finish(Thread *t, DWORD code) {
    Track(RES_THREADS, -1);
    {
        std::lock_guard<std::mutex> lk(KernelLock());
        t->exitCode = code;
        t->finished = true;
        KernelNotify(t);
    }
}

void Trampoline(Thread *t) {
    t_self = t;
    {
        std::unique_lock<std::mutex> lk(KernelLock());
        while (t->suspendCount > 0 && !t->terminated) KernelWaitUntil(lk, NO_DEADLINE);
        if (t->terminated) {
            lk.unlock();
            ObjUnref(t);  // TerminateThread already finished it
            return;
        }
        t->started = true;
    }
    DWORD code;
    try {
        code = t->start(t->param);
    } catch (const ThreadExit &e) {
        code = e.code;
    }
    Finish(t, code);
    ObjUnref(t);  // the running thread's own reference
}

Thread *ThreadOf(HANDLE h) { return static_cast<Thread *>(HandleGetTyped(h, ObjType::Thread)); }

}  // namespace

KObject *ThreadSelfObject() { return Self(); }

}  // namespace kv

using namespace kv;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (FaultCheck("CreateThread")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Thread *t = new Thread();
    t->start = lpStartAddress;
    t->param = lpParameter;
    t->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    ObjRef(t);  // one for the handle, one for the running thread
    HANDLE h = HandleOpen(t);
    if (!h) {
        ObjUnref(t);
        return nullptr;
    }
    Track(RES_THREADS, +1);
    try {
        std::thread(Trampoline, t).detach();
    } catch (...) {
        Track(RES_THREADS, -1);
        ObjUnref(t);
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = t->tid;
    return h;
}

DWORD ResumeThread(HANDLE hThread) {
    Thread *t = ThreadOf(hThread);
    if (!t) return 0xFFFFFFFFu;
    DWORD prev;
    {
        std::lock_guard<std::mutex> lk(KernelLock());
        prev = t->suspendCount;
        if (t->suspendCount > 0 && --t->suspendCount == 0) KernelNotify();
    }
    ObjUnref(t);
    return prev;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Thread *t = ThreadOf(hThread);
    if (!t) return FALSE;
    if (lpExitCode) {
        std::lock_guard<std::mutex> lk(KernelLock());
        *lpExitCode = t->exitCode;
    }
    ObjUnref(t);
    return TRUE;
}

// Only a thread that has not started running can be ended from outside: it finishes at once with the
// given code. A running thread cannot be stopped safely on the host, so the call fails and says so.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    Thread *t = ThreadOf(hThread);
    if (!t) return FALSE;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lk(KernelLock());
        if (!t->started && !t->finished && !t->terminated) {
            t->terminated = true;
            KernelNotify();
            ended = true;
        }
    }
    if (ended) {
        Finish(t, dwExitCode);
    } else {
        LogAppend("TerminateThread: thread " + std::to_string(t->tid) + " is running or has ended; not terminated\n");
        SetLastError(ERROR_ACCESS_DENIED);
    }
    ObjUnref(t);
    return ended ? TRUE : FALSE;
}

void ExitThread(DWORD dwExitCode) {
    Thread *self = Self();
    if (self->start) throw ThreadExit{dwExitCode};
    // A thread the platform did not start: record the code and end the host thread's work here.
    Finish(self, dwExitCode);
    pthread_exit(nullptr);
}

HANDLE GetCurrentThread(void) { return (HANDLE)(intptr_t)-2; }
DWORD GetCurrentThreadId(void) { return Self()->tid; }
HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }
DWORD GetCurrentProcessId(void) { return 0x42; }

BOOL CeSetThreadPriority(HANDLE hThread, int nPriority) {
    if (nPriority < 0 || nPriority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Thread *t = ThreadOf(hThread);
    if (!t) return FALSE;
    t->priority = nPriority;
    ObjUnref(t);
    return TRUE;
}

int CeGetThreadPriority(HANDLE hThread) {
    Thread *t = ThreadOf(hThread);
    if (!t) return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
    int p = t->priority;
    ObjUnref(t);
    return p;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CeSetThreadPriority(hThread, CE_THREAD_PRIO_256_BASE + nPriority);
}

int GetThreadPriority(HANDLE hThread) {
    int p = CeGetThreadPriority(hThread);
    return p == 0x7FFFFFFF ? p : p - CE_THREAD_PRIO_256_BASE;
}

BOOL CeSetThreadQuantum(HANDLE hThread, DWORD) {
    Thread *t = ThreadOf(hThread);
    if (!t) return FALSE;
    ObjUnref(t);
    return TRUE;
}

}  // extern "C"
