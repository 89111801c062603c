#include "sim/hsm_service/answer_script.h"

#include "sim/byte_escapes.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tolvar::sim {
namespace {

// The first word of a line and the rest after one space.
struct Step {
    std::string word;
    std::string rest;
};

Step SplitStep(const std::string& line) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

std::string LineError(int number, const std::string& what) {
    return "line " + std::to_string(number) + ": " + what;
}

}  // namespace

Answer DefaultAnswer() {
    Answer answer;
    answer.text =
        "<RETCODE>1</RETCODE><RESULT1>0123456789ABCDEF0123456789ABCDEF</RESULT1>"
        "<RESULT2>FEDCBA9876543210FEDCBA9876543210</RESULT2><RETTEXT>OK</RETTEXT>";
    return answer;
}

AnswerScript ParseAnswerScript(const std::string& text) {
    AnswerScript script;
    std::istringstream lines(text);
    double pendingDelay = 0;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        Step step = SplitStep(line);
        Answer answer;
        answer.delaySeconds = pendingDelay;
        if (step.word == "delay") {
            char* end = nullptr;
            double seconds = std::strtod(step.rest.c_str(), &end);
            if (step.rest.empty() || *end != '\0' || seconds < 0) {
                script.error = LineError(number, "delay takes a number of seconds");
                return script;
            }
            pendingDelay += seconds;
            continue;
        } else if (step.word == "reply") {
            answer.text = UnescapeBytes(step.rest);
        } else if (step.word == "empty") {
            answer.kind = AnswerKind::Empty;
        } else if (step.word == "nil") {
            answer.kind = AnswerKind::Nil;
        } else if (step.word == "fault") {
            Step fault = SplitStep(step.rest);
            if (fault.word.empty()) {
                script.error = LineError(number, "fault takes a kind: client, server or a code");
                return script;
            }
            answer.kind = AnswerKind::Fault;
            answer.faultCode = fault.word;
            answer.text = UnescapeBytes(fault.rest);
        } else {
            script.error = LineError(number, "unknown step \"" + step.word + "\"");
            return script;
        }
        pendingDelay = 0;
        script.answers.push_back(answer);
    }
    if (script.answers.empty()) script.error = "the script has no answer";
    return script;
}



}  // namespace tolvar::sim
