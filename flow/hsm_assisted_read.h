// The two-step read through the driver's HSM steps and the HSM service.
#pragma once

#include <json/value.h>

#include "drivers/reader_driver.h"
#include "flow/config.h"

namespace tolvar::flow {

// Goes on with a card read whose iReadCardBas answered with a code of
// AsksForHsmRead (readResult): fills the document and returns the read's
// code; the caller writes the document out while the driver is still bound.
// The two steps write into `buffer` in turn, after iReadCardBas's text.
int RunHsmAssistedRead(Json::Value& document, drivers::DriverBuffer& buffer, int readResult,
                       const ReadCardConfig& config, drivers::ReaderDriver& driver);

}  // namespace tolvar::flow
