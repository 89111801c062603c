#include "boundary/hsm_assisted_read.h"

#include "boundary/result_document.h"

namespace tolvar::boundary {

int RunHsmAssistedRead(Json::Value& document, drivers::DriverBuffer& buffer, int readResult,
                       const ReadCardConfig& /*config*/, const drivers::ReaderDriver& /*driver*/,
                       char* out) {
    // Until the two-step read is in place the read ends as the direct-read
    // failure: the driver's iReadCardBas code and text.
    SetFailure(document, drivers::DriverText(buffer), readResult);
    return EmitResultDocument(document, out, readResult);
}

}  // namespace tolvar::boundary
