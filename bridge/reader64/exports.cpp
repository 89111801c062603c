// The 64-bit DLL's two exports, the same as the 32-bit library's and under
// its rules: one call at a time (a second thread's call waits its turn), a
// call from a thread already inside one refused with -994, the document
// within the header's buffer bound, and no exception or other failure
// crossing the export. The card work is the companion's (companion.h).
#include <cstring>

#define TOLVAR_API extern "C"  // the module-definition file names the exports
#include "tolvar_reader.h"

#include "bridge/protocol.h"
#include "bridge/reader64/call_turns.h"
#include "bridge/reader64/companion.h"
#include "bridge/reader64/failure_document.h"

namespace {

using tolvar::bridge::Request;

// The companion's document, read under the turn only; plain data.
char companionDocument[tolvar::bridge::kMaxDocumentBytes];

template <typename Call, typename Failed>
int Guarded(Call call, Failed failed) {
    try {
        return call();
    } catch (...) {
        return failed();
    }
}

// The call's code under the turn, which is let go however the call ends;
// or, when there is no turn to take, false with the refusal's code.
template <typename Call>
bool InTurn(Call call, int& code) {
    switch (tolvar::bridge::TakeTurn()) {
        case tolvar::bridge::Turn::kAlreadyInside: code = tolvar::flow::kReentered; return false;
        case tolvar::bridge::Turn::kNoLock: code = tolvar::flow::kOutOfMemory; return false;
        case tolvar::bridge::Turn::kTakenAfterEndedCall: tolvar::bridge::EndCompanion(); break;
        case tolvar::bridge::Turn::kTaken: break;
    }
    struct Turn {
        ~Turn() { tolvar::bridge::EndTurn(); }
    } turn;
    code = call();
    return true;
}

int ReadCard(char* buffer) {
    const tolvar::bridge::CompanionAnswer answer =
        tolvar::bridge::CallCompanion(Request::kReadCard, companionDocument);
    if (!answer.answered) return tolvar::bridge::WriteFailureDocument(buffer, answer.code);
    // The companion checked nothing of ours: the reply's bound and NUL are.
    if (buffer) std::memcpy(buffer, companionDocument, std::strlen(companionDocument) + 1);
    return answer.code;
}

}  // namespace

TOLVAR_API int TOLVAR_CALL Tolvar_ReadCard(char* buffer) {
    return Guarded(
        [buffer] {
            int code = 0;
            if (!InTurn([buffer] { return ReadCard(buffer); }, code))
                return tolvar::bridge::WriteFailureDocument(buffer, code);
            return code;
        },
        [buffer] { return tolvar::bridge::WriteFailureDocument(buffer, tolvar::flow::kOutOfMemory); });
}

TOLVAR_API int TOLVAR_CALL TestConnect(void) {
    return Guarded(
        [] {
            int code = 0;
            InTurn([] { return tolvar::bridge::CallCompanion(Request::kTestConnect, companionDocument).code; }, code);
            return code;
        },
        [] { return tolvar::flow::kOutOfMemory; });
}
