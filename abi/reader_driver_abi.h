/* The reader-driver ABI: what a vendor's driver library exports and how this
 * library calls it. Plain C, so that the library, the simulated drivers and a
 * vendor's C driver are checked by the compiler against the same prototypes.
 *
 * A driver library is found by its slot's file name (slot 1 to 4, in the
 * order of TOLVAR_DRIVER_SLOT_BASE_NAMES, plus the OS's suffix) and exports
 * up to three entry points. Each takes two 4-byte arguments and writes one
 * NUL-terminated text into a buffer of TOLVAR_DRIVER_BUFFER_SIZE bytes that
 * the caller has zero-filled; the buffer's size is not passed. */
#ifndef TOLVAR_READER_DRIVER_ABI_H
#define TOLVAR_READER_DRIVER_ABI_H

/* The slots' library names, without the suffix (configured by CMake from its
 * one list of the slots' makes). */
#include "abi/reader_driver_slots.h"

/* The Windows standard calling convention on 32-bit Windows, the C one
 * elsewhere. A build may define it first, as a simulated driver built with a
 * vendor's mistaken convention does. */
#ifndef TOLVAR_DRIVER_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define TOLVAR_DRIVER_CALL __stdcall
#else
#define TOLVAR_DRIVER_CALL
#endif
#endif

/* The bytes of arguments every entry point takes off the stack (32-bit
 * Windows, where the stack is watched at all): two of 4 bytes. */
#define TOLVAR_DRIVER_ARGUMENT_BYTES 8

#define TOLVAR_DRIVER_BUFFER_SIZE 1024

/* The card type the library always passes. */
#define TOLVAR_DRIVER_CARD_TYPE 3

/* iReadCardBas: no reader of the slot's make is attached. */
#define TOLVAR_DRIVER_NO_READER (-11)
/* iReadCardBas: the card is to be read in two steps through the HSM. */
#define TOLVAR_DRIVER_HSM_READ_CODES -24, -2201, -2202, -2203, -27272

#define TOLVAR_DRIVER_READ_CARD_BAS "iReadCardBas"
#define TOLVAR_DRIVER_HSM_STEP1 "iReadCardBas_HSM_Step1"
#define TOLVAR_DRIVER_HSM_STEP2 "iReadCardBas_HSM_Step2"

#ifdef __cplusplus
extern "C" {
#endif

/* The card's basic record, or the reason there is none; 0 when read. */
int TOLVAR_DRIVER_CALL iReadCardBas(int cardType, char *out);
/* The first step of the HSM read: the record the HSM service is asked with. */
int TOLVAR_DRIVER_CALL iReadCardBas_HSM_Step1(int cardType, char *out);
/* The second step: the service's answer in, the basic record out. */
int TOLVAR_DRIVER_CALL iReadCardBas_HSM_Step2(char *input, char *out);

typedef int(TOLVAR_DRIVER_CALL *TolvarReadEntryPoint)(int cardType, char *out);
typedef int(TOLVAR_DRIVER_CALL *TolvarStep2EntryPoint)(char *input, char *out);

#ifdef __cplusplus
}
#endif

#endif
