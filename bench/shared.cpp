#include "bench/shared.h"

#include <cstdlib>
#include <memory>

#include "bench/options.h"
#include "bench/os.h"
#include "drivers/record_decoding.h"
#include "flow/config.h"
#include "flow/result_codes.h"
#include "flow/result_document.h"

namespace tolvar::bench {

RunSize& Size() {
    static RunSize size;
    return size;
}

Workstation& SharedWorkstation() {
    static Workstation workstation;
    return workstation;
}

Json::Value FullSuccessDocument() {
    Json::Value document = flow::NewResultDocument();
    drivers::DecodeBasicRecord(kBasicRecord, document);
    flow::SetSuccess(document, flow::kDirectReadSucceeded);
    return document;
}

DirectReadJob StagedDirectReadJob(const std::string& document) {
    const Workstation& ws = SharedWorkstation();
    return {ws.configPath().c_str(), ws.listPath().c_str(), ws.driverPath().c_str(), ws.consoleLines(),
            document};
}

int SharedHsmServicePort() {
    static const std::string kListening = "listening on 127.0.0.1:";
    static std::unique_ptr<ChildProcess> service;
    static int port = 0;
    if (!service) {
        service = std::make_unique<ChildProcess>(std::vector<std::string>{
            TOLVAR_HSM_SIM_PATH, "--host", "127.0.0.1", "--port", "0", "--log", "/dev/null"});
        std::string line = service->FirstLine();
        if (line.rfind(kListening, 0) == 0) port = std::atoi(line.c_str() + kListening.size());
    }
    return port;
}

std::string HsmEndpoint(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + flow::kServicePath;
}

}  // namespace tolvar::bench
