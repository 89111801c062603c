// The companion's life and the exchange with it (companion.h).
#include "bridge/reader64/companion.h"

#include <windows.h>

#include <string>
#include <vector>

#include "bridge/pipe_win32.h"
#include "bridge/reader64/call_bound.h"
#include "flow/result_codes.h"

namespace tolvar::bridge {

namespace {

constexpr wchar_t kCompanionFileName[] = L"tolvar-host32.exe";

// The running companion, kept between calls; plain data, used under the
// call turn only.
struct Companion {
    HANDLE process;
    HANDLE job;       // ends the companion when it is closed, by us or by the host's end
    HANDLE requests;  // the request pipe's write end
    HANDLE replies;   // the reply pipe's read end
};
Companion running;

void Close(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

bool IsShortage(DWORD error) {
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_NO_SYSTEM_RESOURCES ||
           error == ERROR_COMMITMENT_LIMIT || error == ERROR_TOO_MANY_OPEN_FILES;
}
int FailureOf(DWORD error) { return IsShortage(error) ? flow::kOutOfMemory : flow::kDriverLoadFailed; }

// The companion beside this DLL, by this DLL's own path taken whole. The DLL
// pins itself here: a host's FreeLibrary leaves it mapped with its companion,
// and a later load uses both again (one companion per process).
bool CompanionPath(std::wstring& path) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&running), &self))
        return false;
    return PathBesideModule(self, kCompanionFileName, path);
}

// What the companion start holds until the companion has its copies.
struct StartHandles {
    HANDLE requestRead = nullptr, requestWrite = nullptr, replyRead = nullptr, replyWrite = nullptr;
    HANDLE output = nullptr, error = nullptr;
    PROCESS_INFORMATION started{};
    HANDLE job = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    ~StartHandles() {
        for (HANDLE* h : {&requestRead, &requestWrite, &replyRead, &replyWrite, &output, &error, &job})
            Close(*h);
        if (started.hProcess) TerminateProcess(started.hProcess, 1);  // not handed over: never left running
        Close(started.hThread);
        Close(started.hProcess);
        if (attributes) DeleteProcThreadAttributeList(attributes);
    }
};

// An inheritable copy of one of the host's standard handles (none when the
// host has none), for the companion's own.
HANDLE InheritableStandardHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// 0 when the companion runs, else the failure's code.
int StartCompanion() {
    std::wstring path;
    if (!CompanionPath(path)) return flow::kDriverLoadFailed;
    StartHandles start;
    // Not inheritable: only the companion's ends become so, and only for
    // the span of its creation, which names them alone.
    SECURITY_ATTRIBUTES ours{sizeof ours, nullptr, FALSE};
    if (!CreatePipe(&start.requestRead, &start.requestWrite, &ours, 0) ||
        !CreatePipe(&start.replyRead, &start.replyWrite, &ours, 0))
        return FailureOf(GetLastError());
    start.output = InheritableStandardHandle(STD_OUTPUT_HANDLE);
    start.error = InheritableStandardHandle(STD_ERROR_HANDLE);

    std::vector<HANDLE> inherited{start.requestRead, start.replyWrite};
    for (HANDLE h : {start.output, start.error})
        if (h) inherited.push_back(h);
    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    std::vector<char> list(listBytes);
    start.attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (!InitializeProcThreadAttributeList(start.attributes, 1, 0, &listBytes)) {
        start.attributes = nullptr;
        return FailureOf(GetLastError());
    }
    if (!UpdateProcThreadAttribute(start.attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return FailureOf(GetLastError());

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = nullptr;
    info.StartupInfo.hStdOutput = start.output;
    info.StartupInfo.hStdError = start.error;
    info.lpAttributeList = start.attributes;
    std::wstring commandLine = L"\"" + path + L"\" serve " +
                               std::to_wstring(HandleToULong(start.requestRead)) + L" " +
                               std::to_wstring(HandleToULong(start.replyWrite));
    // A host without a console must not get a console window for its companion.
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | (GetConsoleWindow() ? 0 : CREATE_NO_WINDOW);
    SetHandleInformation(start.requestRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(start.replyWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const BOOL created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &info.StartupInfo, &start.started);
    const DWORD createError = GetLastError();
    SetHandleInformation(start.requestRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(start.replyWrite, HANDLE_FLAG_INHERIT, 0);
    if (!created) return FailureOf(createError);

    // Tied to the host before it runs a single instruction: the job's last
    // handle is the host's, so the companion ends with the host.
    start.job = CreateJobObjectW(nullptr, nullptr);
    if (!start.job) return FailureOf(GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(start.job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(start.job, start.started.hProcess))
        return FailureOf(GetLastError());
    if (ResumeThread(start.started.hThread) == static_cast<DWORD>(-1)) return FailureOf(GetLastError());

    running.process = start.started.hProcess;
    start.started.hProcess = nullptr;
    running.job = start.job;
    start.job = nullptr;
    running.requests = start.requestWrite;
    start.requestWrite = nullptr;
    running.replies = start.replyRead;
    start.replyRead = nullptr;
    return 0;
}

// The wait on the companion during one call. It ends the companion when the
// call's bound runs out, and when the companion has ended it cancels the read
// waiting on it: a reply pipe's write end that another process of the host's
// inherited (a host thread's CreateProcess at the moment ours made its
// handles inheritable) would keep that read waiting for ever. Plain data in
// static storage: a host thread that ends inside a call leaves it to the next
// call to take down (EndCompanion).
struct Watch {
    HANDLE wait;            // on the companion process, with the call's bound
    HANDLE reader;          // the thread reading the reply
    volatile LONG reading;  // 1 while that read may need its cancel
};
Watch watch;

void CALLBACK CompanionEndedOrLate(void* context, BOOLEAN late) {
    auto* w = static_cast<Watch*>(context);
    if (late) TerminateProcess(running.process, 1);
    // A cancel reaches only a read under way: repeat it until the reader has
    // seen it, or has itself ended (a host thread terminated in the call).
    constexpr DWORD kCancelRepeatMs = 1;
    do {
        CancelSynchronousIo(w->reader);
    } while (InterlockedCompareExchange(&w->reading, 0, 0) &&
             WaitForSingleObject(w->reader, kCancelRepeatMs) == WAIT_TIMEOUT);
}

bool WatchCompanion() {
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &watch.reader, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    watch.reading = 1;
    if (RegisterWaitForSingleObject(&watch.wait, running.process, CompanionEndedOrLate, &watch,
                                    kCallBoundSeconds * 1000u, WT_EXECUTEONLYONCE))
        return true;
    watch.wait = nullptr;
    watch.reading = 0;
    Close(watch.reader);
    return false;
}

// Lets the wait go, and waits for its callback if it runs.
void Unwatch() {
    InterlockedExchange(&watch.reading, 0);
    if (watch.wait) UnregisterWaitEx(watch.wait, INVALID_HANDLE_VALUE);
    watch.wait = nullptr;
    Close(watch.reader);
}

// The reply to the request sent, within the bound; false for anything else.
bool ReadReply(Request request, ReplyHeader& reply, char (&document)[kMaxDocumentBytes]) {
    if (!WatchCompanion()) return false;
    const bool whole = ReadAll(running.replies, &reply, sizeof reply) && IsReplyTo(request, reply) &&
                       ReadAll(running.replies, document, reply.documentBytes) &&
                       (request != Request::kReadCard || IsWholeDocument(document, reply.documentBytes));
    Unwatch();
    return whole;
}

}  // namespace

void EndCompanion() {
    Unwatch();  // a call's, left by a host thread that ended inside it
    if (running.process) TerminateProcess(running.process, 1);
    Close(running.requests);
    Close(running.replies);
    Close(running.job);
    if (running.process) WaitForSingleObject(running.process, 5000);
    Close(running.process);
}

CompanionAnswer CallCompanion(Request request, char (&document)[kMaxDocumentBytes]) {
    const auto kind = static_cast<std::uint8_t>(request);
    bool sent = false;
    // A companion that ended between calls was asked nothing: a new one
    // takes this call.
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (!running.process) {
            if (const int failed = StartCompanion()) return {failed, false};
        }
        sent = WriteAll(running.requests, &kind, 1);
        if (!sent) EndCompanion();
    }
    if (!sent) return {flow::kDriverLoadFailed, false};
    ReplyHeader reply{};
    if (!ReadReply(request, reply, document)) {
        EndCompanion();  // dead, hung or speaking garbage: the next call starts another
        return {flow::kDriverLoadFailed, false};
    }
    return {reply.code, true};
}

}  // namespace tolvar::bridge
