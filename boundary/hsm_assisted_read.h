// The two-step read through the driver's HSM steps and the HSM service.
#pragma once

#include <json/value.h>

#include "boundary/config.h"
#include "boundary/result_document.h"
#include "drivers/reader_driver.h"

namespace tolvar::boundary {

// Finishes a card read whose iReadCardBas answered with a code of
// AsksForHsmRead (readResult): emits the document into out and returns the
// code. The two steps write into `buffer` in turn, after iReadCardBas's text.
// The driver is released by its owner after this returns.
int RunHsmAssistedRead(Json::Value& document, drivers::DriverBuffer& buffer, int readResult,
                       const ReadCardConfig& config, drivers::ReaderDriver& driver,
                       const DocumentOutput& out);

}  // namespace tolvar::boundary
