// The two exported operations, as plain C++ that may throw (only for want of
// memory); exports.cpp is the boundary that turns every outcome into a code.
#pragma once

namespace tolvar::flow {

// One card read; writes the result document into buffer (when not null) and
// returns the code.
int ReadCard(char* buffer);

// The reader presence test: 0, -998 or -997, or -993 for a driver that wrote
// past its buffer.
int TestReaderPresence();

// The ending of a card read made while the same thread is still inside the
// library: its document, and no configuration or driver touched.
int RefuseReentry(char* buffer);

}  // namespace tolvar::flow
