// Reader drivers: the catalogue of the four driver slots and the binding of
// one slot's library with its three entry points. This is the one place that
// calls through the driver pointers and knows that the HSM steps may be absent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "abi/reader_driver_abi.h"
#include "platform/platform.h"

namespace tolvar::drivers {

inline constexpr int kFirstSlot = 1;
inline constexpr int kLastSlot = 4;
// The ABI's constants (abi/reader_driver_abi.h), as the library uses them.
inline constexpr int kCardType = TOLVAR_DRIVER_CARD_TYPE;
inline constexpr int kNoReaderResult = TOLVAR_DRIVER_NO_READER;
inline constexpr std::size_t kDriverBufferSize = TOLVAR_DRIVER_BUFFER_SIZE;
// Slack after the buffer, filled with a known byte: a driver that writes past
// its buffer writes over this first, and the changed bytes tell that it
// did. A no-access page follows the slack: one that writes further still
// faults there, in the driver.
inline constexpr std::size_t kDriverBufferSlack = 3072;
inline constexpr unsigned char kSlackByte = 0xA5;

// The driver's 1,024 zero-filled bytes with the slack behind them, at the end
// of memory of their own (platform::CallRegion), never on the stack. One at a
// time, under the call lock: it serves every entry point of a call in turn.
// The driver is handed data(), the library reads no byte past size(). Memory
// the system cannot give throws platform::ResourceShortage: the call ends as
// out of memory.
class DriverBuffer {
public:
    DriverBuffer();
    ~DriverBuffer();
    DriverBuffer(const DriverBuffer&) = delete;
    DriverBuffer& operator=(const DriverBuffer&) = delete;
    char* data() { return bytes_; }
    const char* data() const { return bytes_; }
    static constexpr std::size_t size() { return kDriverBufferSize; }
    char& operator[](std::size_t i) { return bytes_[i]; }
    void fill(char byte);  // the 1,024 bytes only
    // True when a byte of the slack is no longer what it was filled with.
    bool Overran() const;

private:
    static constexpr std::size_t kRegionSize = kDriverBufferSize + kDriverBufferSlack;
    char* bytes_;
};

// The text a driver left in a buffer: up to its first NUL, never past the end.
std::string_view DriverText(const DriverBuffer& buffer);

// The slots' library names, without the OS's suffix.
inline constexpr const char* kSlotBaseNames[] = {TOLVAR_DRIVER_SLOT_BASE_NAMES};
static_assert(sizeof kSlotBaseNames / sizeof kSlotBaseNames[0] == kLastSlot - kFirstSlot + 1,
              "one library name a slot");

// The file name of a slot's library on this OS ("" outside 1 to 4).
std::string DriverFileName(int slot);

// The longest file name DriverFileName() gives on either OS, for the bound of
// a message that names a driver (".dll" is the longer suffix).
constexpr std::size_t LongestDriverFileName() {
    std::size_t longest = 0;
    for (const char* name : kSlotBaseNames) {
        std::size_t n = 0;
        while (name[n]) ++n;
        longest = n > longest ? n : longest;
    }
    return longest + sizeof ".dll" - 1;
}

// True exactly for the iReadCardBas codes that call for the HSM-assisted read.
bool AsksForHsmRead(int readResult);

// Words of the trace lines of an entry point that moved the stack otherwise
// than the ABI's convention says (built __cdecl, or declared with other
// arguments): tolvar-read --diagnose finds those lines by them.
inline constexpr char kBuiltCdeclTrace[] = "built as __cdecl";
inline constexpr char kOtherArgumentsTrace[] = "bytes of arguments off the stack";

// Which of the three entry points a driver library exports.
struct EntryPoints {
    bool readCardBas = false;
    bool step1 = false;
    bool step2 = false;
    bool HsmSteps() const { return step1 && step2; }
};

// One attempt to bind a slot, told in full: where its file was found and why
// it did not load, which entry points it has, and the driver when it bound.
struct DriverBinding;

// One bound driver library. Releasing frees the library once; the destructor
// releases what is still bound, so no ending of a call leaves a library loaded.
class ReaderDriver {
public:
    // Binds a slot: nothing when the slot is outside 1 to 4, the library does
    // not load, or it lacks iReadCardBas (then it is no reader driver and is
    // freed at once). The HSM steps may be absent.
    static std::optional<ReaderDriver> Load(int slot);
    // The same binding, with `directory` in place of the library's own, and
    // everything it found on the way.
    static DriverBinding Bind(int slot, const std::string& directory);

    ReaderDriver(ReaderDriver&& other) noexcept;
    ReaderDriver& operator=(ReaderDriver&& other) noexcept;
    ReaderDriver(const ReaderDriver&) = delete;
    ReaderDriver& operator=(const ReaderDriver&) = delete;
    ~ReaderDriver();

    void Release();
    // The slot's file name, as a message names the driver.
    const std::string& FileName() const { return fileName_; }
    // True when the last entry point called wrote past its buffer: its text
    // and its code are not to be used.
    bool Overran() const { return overran_; }

    int ReadCardBas(DriverBuffer& buffer) const;
    // Looks the HSM steps up, the first time only, and tells which entry
    // points the library exports.
    EntryPoints ResolveEntryPoints();
    // Only when ResolveEntryPoints().HsmSteps().
    int HsmStep1(DriverBuffer& buffer) const;
    int HsmStep2(const std::string& input, DriverBuffer& buffer) const;

private:
    using ReadFn = platform::ReadEntryPoint;
    using Step2Fn = platform::Step2EntryPoint;

    ReaderDriver() = default;
    // Every call through the driver's pointers: the result, and a trace line
    // when the entry point left the stack moved (and, with TOLVAR_TRACE=2,
    // for every call).
    int Call(const char* name, ReadFn entryPoint, int cardType, DriverBuffer& out) const;
    int Call(const char* name, Step2Fn entryPoint, char* input, DriverBuffer& out) const;
    void CheckOverrun(const char* name, const DriverBuffer& out) const;

    platform::LibraryHandle library_ = nullptr;
    std::string fileName_;  // for the trace and the overrun message
    int slot_ = 0;          // for the trace
    mutable bool overran_ = false;
    ReadFn readCardBas_ = nullptr;
    // Looked up when an HSM-assisted read first asks for them: a direct read,
    // the common case, never does, and a symbol look-up costs about as much
    // as decoding a field.
    bool stepsResolved_ = false;
    ReadFn step1_ = nullptr;
    Step2Fn step2_ = nullptr;
};

struct DriverBinding {
    std::string fileName;        // "" for a slot outside 1 to 4
    platform::LibraryLoad load;  // its handle now belongs to `driver` (or was freed)
    EntryPoints nonDriverEntryPoints;  // what a library without iReadCardBas exports (a bound one: driver->ResolveEntryPoints())
    std::optional<ReaderDriver> driver;  // nothing when it did not load or lacks iReadCardBas
};

enum class ProbeStatus { Found, LoadFailed, NoReader };

struct ProbeOutcome {
    ProbeStatus status;
    int readResult = 0;                  // with Found: the answering slot's result
    std::optional<ReaderDriver> driver;  // with Found: the answering slot, still bound
};

// Where a probe of the slots stopped, and what bind() gave there.
template <typename Bound>
struct Probed {
    ProbeStatus status;
    int slot;     // the slot it stopped at (kLastSlot + 1 with NoReader)
    Bound bound;  // with Found: the answering slot's, still held
};

// The probe's order, for the read and for a prediction of it alike: slots 1
// to 4 in turn, bind(slot) giving a bound driver or nothing (a value that
// tests false), ask(*bound) whether the driver's answer ends the probe. A slot
// whose answer does not is let go before the next is bound. Stops at the
// first slot that does not bind (LoadFailed) or whose answer ends it (Found).
template <typename Bind, typename Ask>
auto Probe(Bind bind, Ask ask) -> Probed<decltype(bind(kFirstSlot))> {
    for (int slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        decltype(bind(kFirstSlot)) bound = bind(slot);
        if (!bound) return {ProbeStatus::LoadFailed, slot, {}};
        if (ask(*bound)) return {ProbeStatus::Found, slot, std::move(bound)};
    }
    return {ProbeStatus::NoReader, kLastSlot + 1, {}};
}

// What the probe asks of a bound driver: iReadCardBas into buffer, its code
// into result; true when that ends a probe: an answer other than "no
// reader", or a driver that wrote past the buffer, whatever it answered.
bool AnswersProbe(const ReaderDriver& driver, DriverBuffer& buffer, int& result);

// The probe with iReadCardBas into the one buffer (not cleared between
// slots): a slot answering "no reader" is released and the next tried. Stops
// at the first other answer or the first load failure, and at a driver that
// wrote past the buffer, whatever it answered (Found, with driver->Overran()).
ProbeOutcome ProbeReaderDrivers(DriverBuffer& buffer);

}  // namespace tolvar::drivers
