/*
 * A C host for the bridge's tests, built 32-bit (loading tolvar_reader.dll)
 * and 64-bit (loading tolvar_reader64.dll): the same program on both sides,
 * so that what it prints can be compared byte for byte.
 *
 *   bridge_host read LIBRARY
 *       Reads into a buffer of exactly TOLVAR_READER_MIN_BUFFER_SIZE bytes
 *       that ends where a page that may not be touched begins; prints what the
 *       library printed, the document, "Tolvar_ReadCard: CODE" and "after
 *       the NUL: untouched|touched".
 *   bridge_host test-connect LIBRARY
 *       Prints "TestConnect: CODE".
 *   bridge_host crash-then-read LIBRARY
 *       Reads with TOLVAR_TEST_DRIVER_CRASH=1 (the driver faults), then
 *       without; prints "crashed: CODE" and "then: CODE".
 *   bridge_host threads LIBRARY MS
 *       Two threads read at once through a driver that waits MS
 *       milliseconds; prints "codes: A B" and "serialised: yes|no" (the two
 *       took at least twice the wait).
 *   bridge_host terminate-mid-read LIBRARY
 *       Reads on a thread whose driver waits for good
 *       (TOLVAR_TEST_DRIVER_WAIT=forever), terminates that thread once its
 *       companion runs, then reads on this thread without the wait; prints
 *       "then: CODE" and "companion of the ended call: ended|left".
 *   bridge_host reload LIBRARY
 *       Reads, frees the library, loads it again and reads; prints "codes:
 *       A B" and "companions: N" (those this process started).
 *   bridge_host kill-mid-read LIBRARY
 *       Starts itself reading (read LIBRARY) through a driver that waits,
 *       ends that host once its companion runs, and prints "companion
 *       while reading: yes|no" and "companion after the host's end:
 *       none|left".
 */
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvar_reader.h"

typedef int(TOLVAR_CALL *ReadCardFn)(char *);
typedef int(TOLVAR_CALL *TestConnectFn)(void);

static ReadCardFn readCard;
static TestConnectFn testConnect;

static HMODULE library;

static void Load(const char *path) {
    library = LoadLibraryA(path);
    if (!library) {
        printf("cannot load %s: %lu\n", path, GetLastError());
        exit(2);
    }
    readCard = (ReadCardFn)(void (*)(void))GetProcAddress(library, "Tolvar_ReadCard");
    testConnect = (TestConnectFn)(void (*)(void))GetProcAddress(library, "TestConnect");
    if (!readCard || !testConnect) exit(2);
}

/* A buffer of exactly the bound, before a page that may not be touched. */
static char *BoundedBuffer(void) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const SIZE_T page = system.dwPageSize;
    const SIZE_T pages = (TOLVAR_READER_MIN_BUFFER_SIZE + page - 1) / page;
    char *base = VirtualAlloc(NULL, (pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    if (!base || !VirtualProtect(base + pages * page, page, PAGE_NOACCESS, &old)) exit(2);
    return base + pages * page - TOLVAR_READER_MIN_BUFFER_SIZE;
}

static int Read(void) {
    char *buffer = BoundedBuffer();
    memset(buffer, '#', TOLVAR_READER_MIN_BUFFER_SIZE);
    fflush(stdout);
    const int code = readCard(buffer);
    const size_t length = strnlen(buffer, TOLVAR_READER_MIN_BUFFER_SIZE);
    fwrite(buffer, 1, length, stdout);
    printf("Tolvar_ReadCard: %d\n", code);
    int untouched = 1;
    for (size_t i = length + 1; i < TOLVAR_READER_MIN_BUFFER_SIZE; ++i) untouched &= buffer[i] == '#';
    printf("after the NUL: %s\n", untouched ? "untouched" : "touched");
    return code;
}

static DWORD WINAPI ReadOnThread(void *result) {
    static char buffers[2][TOLVAR_READER_MIN_BUFFER_SIZE];
    int *code = result;
    *code = readCard(buffers[code[1]]);
    return 0;
}

/* The id of a companion, a tolvar-host32.exe whose parent is `parent`,
 * other than `other`; 0 when none runs. */
static DWORD CompanionBesides(DWORD parent, DWORD other) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != other &&
            _stricmp(entry.szExeFile, "tolvar-host32.exe") == 0)
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}
static int CompanionOf(DWORD parent) { return CompanionBesides(parent, 0) != 0; }

static int Companions(DWORD parent) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        count += entry.th32ParentProcessID == parent && _stricmp(entry.szExeFile, "tolvar-host32.exe") == 0;
    CloseHandle(snapshot);
    return count;
}

static int Runs(DWORD process) {
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, process);
    if (!handle) return 0;
    const int running = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    CloseHandle(handle);
    return running;
}

static int TerminateMidRead(void) {
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAIT", "forever");
    int result[2] = {0, 0};
    HANDLE reader = CreateThread(NULL, 0, ReadOnThread, result, 0, NULL);
    DWORD companion = 0;
    for (int i = 0; i < 200 && !companion; ++i, Sleep(50)) companion = CompanionBesides(GetCurrentProcessId(), 0);
    Sleep(500); /* inside the driver's wait */
    TerminateThread(reader, 9);
    WaitForSingleObject(reader, INFINITE);
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAIT", NULL);
    static char buffer[TOLVAR_READER_MIN_BUFFER_SIZE];
    const int then = readCard(buffer);
    fflush(stdout);
    printf("then: %d\n", then);
    printf("companion of the ended call: %s\n", companion && !Runs(companion) ? "ended" : "left");
    return 0;
}

static int KillMidRead(const char *library) {
    char self[MAX_PATH], command[3 * MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    snprintf(command, sizeof command, "\"%s\" read \"%s\"", self, library);
    STARTUPINFOA info;
    ZeroMemory(&info, sizeof info);
    info.cb = sizeof info;
    PROCESS_INFORMATION host;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &info, &host)) return 2;
    int seen = 0;
    for (int i = 0; i < 200 && !seen; ++i, Sleep(50)) seen = CompanionOf(host.dwProcessId);
    TerminateProcess(host.hProcess, 9);
    WaitForSingleObject(host.hProcess, INFINITE);
    int left = 1;
    for (int i = 0; i < 100 && left; ++i, Sleep(50)) left = CompanionOf(host.dwProcessId);
    printf("companion while reading: %s\n", seen ? "yes" : "no");
    printf("companion after the host's end: %s\n", left ? "left" : "none");
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const char *mode = argv[1];
    if (strcmp(mode, "kill-mid-read") == 0) return KillMidRead(argv[2]);
    Load(argv[2]);
    if (strcmp(mode, "read") == 0) {
        Read();
    } else if (strcmp(mode, "test-connect") == 0) {
        printf("TestConnect: %d\n", testConnect());
    } else if (strcmp(mode, "crash-then-read") == 0) {
        static char buffer[TOLVAR_READER_MIN_BUFFER_SIZE];
        SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_CRASH", "1");
        const int crashed = readCard(buffer);
        SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_CRASH", NULL);
        const int then = readCard(buffer);
        fflush(stdout);
        printf("crashed: %d\nthen: %d\n", crashed, then);
    } else if (strcmp(mode, "reload") == 0) {
        static char buffer[TOLVAR_READER_MIN_BUFFER_SIZE];
        const int first = readCard(buffer);
        FreeLibrary(library);
        Load(argv[2]);
        const int second = readCard(buffer);
        fflush(stdout);
        printf("codes: %d %d\ncompanions: %d\n", first, second, Companions(GetCurrentProcessId()));
    } else if (strcmp(mode, "terminate-mid-read") == 0) {
        return TerminateMidRead();
    } else if (strcmp(mode, "threads") == 0 && argc == 4) {
        const ULONGLONG wait = strtoul(argv[3], NULL, 10);
        int results[2][2] = {{0, 0}, {0, 1}};
        HANDLE threads[2];
        const ULONGLONG start = GetTickCount64();
        for (int i = 0; i < 2; ++i) threads[i] = CreateThread(NULL, 0, ReadOnThread, results[i], 0, NULL);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        const ULONGLONG took = GetTickCount64() - start;
        fflush(stdout);
        printf("codes: %d %d\nserialised: %s\n", results[0][0], results[1][0], took >= 2 * wait ? "yes" : "no");
    } else {
        return 2;
    }
    return 0;
}
