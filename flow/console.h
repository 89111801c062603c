// A card read's diagnostic lines on the process's standard output, all of
// them here, each printed at the moment the read reaches it and flushed at
// once so that a host's console shows them even if the host dies in a driver
// call, and written so that a host whose output is a broken pipe gets no
// SIGPIPE.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "flow/config.h"
#include "hsm/hsm_service_call.h"
#include "hsm/hsm_texts.h"
#include "platform/platform.h"

namespace tolvar::flow {

// Lines that belong together leave in one flushed write: each write to a
// console is a system call, and a card read prints six lines.
inline void PrintLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
        text.append(line);
        text.push_back('\n');
    }
    platform::WriteStream(stdout, text);
}

inline void PrintLine(std::string_view line) { PrintLines({line}); }

// The configuration's lines, all out before any reader driver is touched:
// "FullPath:" with the path, or with why the library's folder is not known
// (never a cut path: it would name another folder's configuration).
void PrintUnknownConfigurationPath(const std::string& failure);
// ... then, when the file was read, its four settings and the endpoint.
void PrintConfiguration(const std::string& path, const ReadCardConfig* config);

// The HSM service call's result and message, then the reply's RETCODE and,
// when it succeeded, the two results and RETTEXT. The service's text reaches
// the console escaped (hsm::ConsoleText) and the two results masked; the
// RETCODE and RETTEXT lines are masked too: a reply may hold the results
// inside either.
void PrintServiceCall(const hsm::HsmServiceOutcome& call);
void PrintReplyCode(const hsm::HsmReply& reply);
void PrintReplyResults(const hsm::HsmReply& reply);

}  // namespace tolvar::flow
