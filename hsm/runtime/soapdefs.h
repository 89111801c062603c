// How the gSOAP run time and the code soapcpp2 generates allocate: an
// allocation that fails throws std::bad_alloc, as the library's own code
// does, and the call ends as out of memory. Left to itself the run time
// answers a failed allocation with a null record that its fault handling
// then writes through (a crash), or with an error code that reads as a
// failed service call.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tolvar::hsm {

inline void* AllocateForSoap(std::size_t size) {
    void* memory = std::malloc(size);
    if (!memory && size != 0) throw std::bad_alloc();
    return memory;
}

}  // namespace tolvar::hsm

#define SOAP_MALLOC(soap, size) ::tolvar::hsm::AllocateForSoap(size)
// Plain new, which throws, for the records the generated code makes.
#define SOAP_NOTHROW
