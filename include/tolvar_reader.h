/*
 * tolvar_reader.h - public interface of the Tolvar card-reader library.
 *
 * The library exports two functions. Both block the calling thread (driver
 * calls and, for an HSM-assisted read, the network exchange). Calls are
 * serialised by one lock inside the library, but a host should still make
 * one call at a time: a second call from another thread simply waits for the
 * first, and waiting calls are served in the order they came. A call made on
 * a thread that is still inside the library (a driver that lets the host's
 * messages run while it waits for a card) is refused at once with
 * TOLVAR_E_REENTERED instead of waiting for itself.
 *
 * A call needs at most TOLVAR_READER_MAX_STACK_USE bytes of the calling
 * thread's stack, on either build and by either path (the SOAP session of an
 * HSM-assisted read lives on the heap): a host thread with a 64 KiB stack
 * reads. On POSIX a host may cancel a thread inside a call (pthread_cancel):
 * the thread ends cancelled, and the next call, from any thread, works.
 *
 * Texts are GBK (code page 936) byte strings. On Windows the library
 * converts them with the system's ANSI code page, which must therefore be 936
 * ("language for non-Unicode programs": Chinese (Simplified)); under another
 * one the documents keep their bytes but for what a conversion changes (a
 * card field whose GBK character has the second byte 0x7C is split, the HSM
 * request and reply, the uncommon-character list: the integration guide,
 * section 1), and tolvar-read --diagnose reports it.
 *
 * Windows: a 32-bit DLL for 32-bit host processes, on Windows 7 SP1 or later
 * (not XP). A C or C++ host links it through this header with the kit's
 * import library, lib\tolvar_reader.lib for Microsoft's linker or
 * lib\libtolvar_reader.dll.a for MinGW's (both made from
 * lib\tolvar_reader.def), or loads it with LoadLibrary.
 *
 * A 64-bit host loads tolvar_reader64.dll instead, with this same header:
 * the same exports, codes and documents, the card work done by its 32-bit
 * companion tolvar-host32.exe beside it (with tolvar_reader.dll and the
 * drivers). A companion that cannot be started, dies in a call (a driver's
 * crash), answers garbage or not within the read's bound ends the call with
 * TOLVAR_E_DRIVER_LOAD, or TOLVAR_E_OUT_OF_MEMORY when the system lacks the
 * memory or handles to start it; the next call starts a new one.
 */
#ifndef TOLVAR_READER_H
#define TOLVAR_READER_H

#if defined(_WIN32) && !defined(_WIN64)
#define TOLVAR_CALL __stdcall
#else
#define TOLVAR_CALL
#endif

#if defined(_WIN32)
#define TOLVAR_IMPORT __declspec(dllimport)
#else
#define TOLVAR_IMPORT
#endif

#ifndef TOLVAR_API
#define TOLVAR_API TOLVAR_IMPORT
#endif

/*
 * The smallest buffer a host must pass to Tolvar_ReadCard.
 *
 * The library is not told the buffer's length, so the buffer must hold the
 * largest document the library can ever write, with its NUL; no text is cut
 * to fit. That document is the success of an HSM-assisted read whose two
 * driver texts fill their 1,024-byte buffers, with no NUL, with control bytes,
 * each written as a six-byte escape (a backslash, "u" and four hexadecimal
 * digits): the Step1 record's 1,016 bytes beside its 8 separators in a field
 * the document keeps ("SBZDH"), and the Step2 record's 1,014 bytes beside its
 * 10 separators in field 1, which is written twice ("IDNum" and "SSNum").
 * With the 21 keys, the message and the punctuation that is 18,588 bytes,
 * line feed and NUL included. The library checks this figure against its own
 * limits when it is built.
 */
#define TOLVAR_READER_MIN_BUFFER_SIZE 18588

/*
 * The most a call takes of the calling thread's stack, with a margin: the
 * deepest read measured (an HSM service call that fails and has its failure
 * reported) took about 25 KiB on Linux x86-64, the thread's own start
 * included, and about 10 KiB in the 32-bit DLL.
 */
#define TOLVAR_READER_MAX_STACK_USE (32 * 1024)

/*
 * Result codes of Tolvar_ReadCard. On failure the document's "errcode" equals
 * the returned code.
 *
 *      0  card read ("Psam卡读卡成功" direct, "加密机读卡成功" through the HSM)
 *   -993  a reader driver wrote past its 1,024-byte buffer: its text and code
 *         are refused ("读卡动态库返回数据越界：" and the driver's file name)
 *   -994  this thread is still inside a call of the library; nothing was
 *         read and no driver was touched ("读卡调用未结束，不能重入")
 *   -995  out of memory, or too few resources (descriptors, memory) to open
 *         hsmconfig.ini, to load a driver or to start the host name's
 *         look-up ("内存不足")
 *   -996  hsmconfig.ini: HSM is neither "0" nor "1" ("读取读卡配置文件项出错")
 *   -997  probe: no slot's reader answered ("未检测到支持的读卡器设备")
 *   -998  a reader-driver library is not beside the library (the only folder
 *         drivers are loaded from), did not load, is not a reader driver,
 *         or the configured slot is not 1 to 4 ("加载读卡动态库失败")
 *   -999  hsmconfig.ini does not exist beside the library, or is no regular
 *         file or is larger than 64 KiB ("加载hsmconfig.ini失败")
 *   other a reader driver's own code, with the driver's text as "Message";
 *         SOAP error - 40000 when the HSM service call failed (-39999 and
 *         -39998: the service answered with a SOAP Fault, whose reason the
 *         library writes on standard error);
 *         RETCODE - 30000 when the HSM service answered with an error.
 *
 * A success document holds "Success", "Message" and the card fields. A
 * failure of an HSM-assisted read after its first step succeeded holds
 * "Success", "Message", "errcode" and the fields of the first step's record
 * ("CanOpen":true among them); every other failure only "Success",
 * "Message" and "errcode".
 */
#define TOLVAR_OK 0
#define TOLVAR_E_DRIVER_OVERRUN (-993)
#define TOLVAR_E_REENTERED (-994)
#define TOLVAR_E_OUT_OF_MEMORY (-995)
#define TOLVAR_E_BAD_HSM_SETTING (-996)
#define TOLVAR_E_NO_READER (-997)
#define TOLVAR_E_DRIVER_LOAD (-998)
#define TOLVAR_E_NO_CONFIG (-999)
#define TOLVAR_HSM_CALL_OFFSET 40000
#define TOLVAR_HSM_REPLY_OFFSET 30000

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads the card once and writes the outcome as one line of compact JSON in
 * GBK, a line feed and a NUL into buffer, which must hold at least
 * TOLVAR_READER_MIN_BUFFER_SIZE bytes. The byte after the NUL is untouched.
 * A null buffer gets nothing written; the code is still returned.
 */
TOLVAR_API int TOLVAR_CALL Tolvar_ReadCard(char *buffer);

/*
 * Tells whether a reader of a supported make answers: 0 (yes),
 * -998 (a driver library did not load), -997 (no slot's reader answered),
 * -995 (out of memory), -994 (this thread is still inside a call of the
 * library), -993 (the answering driver wrote past its buffer).
 * It never reads hsmconfig.ini: it probes the four slots from slot 1
 * whatever search says, and answers 0 with no configuration file at all. It
 * is no check of the configuration; tolvar-read --diagnose is.
 * The probe stops at the first slot whose driver is missing: on a
 * workstation with only a slot 2, 3 or 4 driver (search set to its slot) it
 * answers -998, with a reader attached or not, while Tolvar_ReadCard reads
 * the card. There, call Tolvar_ReadCard to learn whether a card can be read.
 * Writes nothing into the caller's memory and prints nothing.
 */
TOLVAR_API int TOLVAR_CALL TestConnect(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVAR_READER_H */
