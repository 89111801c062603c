// The answers of the simulated HSM service, read from a small script:
//
//   # one step a line; blank lines and lines starting with "#" are skipped
//   reply <RETCODE>1</RETCODE><RESULT1>...   out is the rest of the line
//   empty                                    out is an empty text
//   nil                                      out is marked nil
//   fault client Bad request                 a SOAP Fault: client, server, or
//   fault SOAP-ENV:MustUnderstand text       any fault code given as it is
//   delay 3                                  wait 3 seconds, then go on
//
// Each request takes the next answer (reply, empty, nil or fault), after any
// delay lines before it; once the script is used up, its last answer (with
// the delays before it) repeats. In texts, "\xHH" stands for the byte HH and
// "\\" for a backslash; texts are GBK bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvar::sim {

enum class AnswerKind { Reply, Empty, Nil, Fault };

struct Answer {
    double delaySeconds = 0;  // waited before answering
    AnswerKind kind = AnswerKind::Reply;
    std::string text;       // Reply: the out text; Fault: the fault string
    std::string faultCode;  // Fault: "client", "server" or a qualified code
};

struct AnswerScript {
    std::vector<Answer> answers;
    std::string error;  // what is wrong with the script, with its line number
};

// A success reply with two 32-digit results, for a script-less run.
Answer DefaultAnswer();

AnswerScript ParseAnswerScript(const std::string& text);

}  // namespace tolvar::sim
