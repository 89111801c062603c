/*
 * A companion that misbehaves, put beside tolvar_reader64.dll as
 * tolvar-host32.exe: it takes the request and answers, as
 * TOLVAR_TEST_COMPANION says, "garbage" (bytes that are no reply header),
 * "oversize" (a header announcing a document past the buffer bound, and that
 * many bytes) or "unterminated" (a document with no NUL at its end).
 */
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tolvar_reader.h"

static void Write(HANDLE pipe, const void *data, DWORD bytes) {
    DWORD written;
    WriteFile(pipe, data, bytes, &written, NULL);
}

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    HANDLE requests = ULongToHandle(strtoul(argv[2], NULL, 10));
    HANDLE replies = ULongToHandle(strtoul(argv[3], NULL, 10));
    char how[32] = "";
    GetEnvironmentVariableA("TOLVAR_TEST_COMPANION", how, sizeof how);
    uint8_t request;
    DWORD read;
    if (!ReadFile(requests, &request, 1, &read, NULL) || read != 1) return 0;
    static char document[TOLVAR_READER_MIN_BUFFER_SIZE + 64];
    memset(document, 'x', sizeof document);
    struct {
        uint8_t request, reserved[3];
        int32_t code;
        uint32_t documentBytes;
    } reply = {request, {0, 0, 0}, 0, 0};
    if (strcmp(how, "garbage") == 0) {
        Write(replies, "HTTP/1.1 200 OK\r\n\r\n", 19);
    } else if (strcmp(how, "oversize") == 0) {
        reply.documentBytes = sizeof document;
        Write(replies, &reply, sizeof reply);
        Write(replies, document, sizeof document);
    } else if (strcmp(how, "unterminated") == 0) {
        reply.documentBytes = 16;
        Write(replies, &reply, sizeof reply);
        Write(replies, document, 16);
    }
    Sleep(2000);  /* still there when the DLL reads on */
    return 0;
}
