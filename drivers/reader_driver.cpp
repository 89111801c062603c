#include "drivers/reader_driver.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "trace/trace.h"

namespace tolvar::drivers {
namespace {

constexpr int kHsmReadResults[] = {TOLVAR_DRIVER_HSM_READ_CODES};

// Driver loading is silent by design; TOLVAR_TRACE turns on one line per
// failed load (and per entry point built with the wrong convention or
// arguments) on standard error, for a field diagnosis.
void Trace(const std::string& what) { trace::Trace(what); }

constexpr int kArgumentBytes = TOLVAR_DRIVER_ARGUMENT_BYTES;

// An entry point that left its arguments on the stack was built __cdecl; one
// that took off more or fewer bytes than its arguments was declared with
// other arguments. The call survived it, a vendor should still hear of it.
void TraceStackMoved(const std::string& fileName, const char* name, const platform::EntryPointCall& call) {
    if (call.stackLeft == kArgumentBytes)
        Trace(fileName + " " + name + " left its arguments on the stack: " + kBuiltCdeclTrace + ", not __stdcall");
    else if (call.stackLeft != 0)
        Trace(fileName + " " + name + " took " + std::to_string(kArgumentBytes - call.stackLeft) + " " +
              kOtherArgumentsTrace + ", not " + std::to_string(kArgumentBytes) +
              ": declared with other arguments than the library's");
}

// With TOLVAR_TRACE=2, one line per call: which entry point of which slot,
// its code and how long it took. Never its text: that is the card's data.
class CallTrace {
public:
    CallTrace() : on_(trace::TraceLevel() >= trace::kTraceDriverCalls) {
        if (on_) start_ = std::chrono::steady_clock::now();
    }
    void Done(const std::string& fileName, int slot, const char* name, int result) const {
        if (!on_) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
        trace::Trace(fileName + " " + name + " (slot " + std::to_string(slot) + ") answered " +
                     std::to_string(result) + " in " + std::to_string(elapsed.count()) + " us",
                     trace::kTraceDriverCalls);
    }

private:
    bool on_;
    std::chrono::steady_clock::time_point start_;
};

template <typename Fn>
Fn Resolve(platform::LibraryHandle library, const char* name) {
    return reinterpret_cast<Fn>(platform::FindSymbol(library, name));
}

}  // namespace

DriverBuffer::DriverBuffer() {
    try {
        bytes_ = platform::CallRegion(kRegionSize);
    } catch (const platform::ResourceShortage& shortage) {
        Trace(shortage.what());  // the call ends as out of memory
        throw;
    }
    std::memset(bytes_, 0, kDriverBufferSize);
    std::memset(bytes_ + kDriverBufferSize, kSlackByte, kDriverBufferSlack);
}

// The region outlives the call: the card's text does not.
DriverBuffer::~DriverBuffer() { std::memset(bytes_, 0, kRegionSize); }

void DriverBuffer::fill(char byte) { std::memset(bytes_, byte, kDriverBufferSize); }

namespace {

// Untouched slack, to compare with: memcmp checks it several bytes at a time,
// where a byte loop cost a direct read some 10,000 instructions.
constexpr std::array<unsigned char, kDriverBufferSlack> UntouchedSlack() {
    std::array<unsigned char, kDriverBufferSlack> slack{};
    for (unsigned char& byte : slack) byte = kSlackByte;
    return slack;
}
constexpr std::array<unsigned char, kDriverBufferSlack> kUntouchedSlack = UntouchedSlack();

}  // namespace

bool DriverBuffer::Overran() const {
    return std::memcmp(bytes_ + kDriverBufferSize, kUntouchedSlack.data(), kDriverBufferSlack) != 0;
}

std::string_view DriverText(const DriverBuffer& buffer) {
    const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
    std::size_t length = nul ? static_cast<const char*>(nul) - buffer.data() : buffer.size();
    return std::string_view(buffer.data(), length);
}

std::string DriverFileName(int slot) {
    if (slot < kFirstSlot || slot > kLastSlot) return {};
    return std::string(kSlotBaseNames[slot - kFirstSlot]) + platform::kSharedLibrarySuffix;
}

bool AsksForHsmRead(int readResult) {
    for (int code : kHsmReadResults)
        if (code == readResult) return true;
    return false;
}

std::optional<ReaderDriver> ReaderDriver::Load(int slot) {
    DriverBinding binding;
    try {
        binding = Bind(slot, platform::ModuleDirectory());
    } catch (const platform::ResourceShortage& shortage) {
        Trace(shortage.what());  // the call ends as out of memory
        throw;
    }
    if (binding.fileName.empty()) return std::nullopt;
    if (!binding.load.handle) {
        Trace(binding.load.reason);
    } else if (!binding.driver) {
        Trace(binding.fileName + " has no iReadCardBas: not a reader driver");
    }
    return std::move(binding.driver);
}

DriverBinding ReaderDriver::Bind(int slot, const std::string& directory) {
    DriverBinding binding;
    binding.fileName = DriverFileName(slot);
    if (binding.fileName.empty()) return binding;
    binding.load = platform::LoadSharedLibraryFrom(directory, binding.fileName.c_str());
    if (!binding.load.handle) return binding;
    ReaderDriver driver;
    driver.library_ = binding.load.handle;
    driver.fileName_ = binding.fileName;
    driver.slot_ = slot;
    driver.readCardBas_ = Resolve<ReadFn>(driver.library_, TOLVAR_DRIVER_READ_CARD_BAS);
    if (driver.readCardBas_) {
        binding.driver = std::move(driver);
    } else {
        // Told here, before the destructor frees it: a bound driver's steps
        // are looked up only when something asks (ResolveEntryPoints()).
        binding.nonDriverEntryPoints = driver.ResolveEntryPoints();
    }
    return binding;
}

ReaderDriver::ReaderDriver(ReaderDriver&& other) noexcept { *this = std::move(other); }

ReaderDriver& ReaderDriver::operator=(ReaderDriver&& other) noexcept {
    if (this != &other) {
        Release();
        library_ = std::exchange(other.library_, nullptr);
        fileName_ = std::move(other.fileName_);
        slot_ = other.slot_;
        overran_ = std::exchange(other.overran_, false);
        readCardBas_ = std::exchange(other.readCardBas_, nullptr);
        stepsResolved_ = std::exchange(other.stepsResolved_, false);
        step1_ = std::exchange(other.step1_, nullptr);
        step2_ = std::exchange(other.step2_, nullptr);
    }
    return *this;
}

ReaderDriver::~ReaderDriver() { Release(); }

void ReaderDriver::Release() {
    if (library_) platform::FreeSharedLibrary(library_);
    library_ = nullptr;
    readCardBas_ = nullptr;
    stepsResolved_ = false;
    step1_ = nullptr;
    step2_ = nullptr;
}

int ReaderDriver::Call(const char* name, ReadFn entryPoint, int cardType, DriverBuffer& out) const {
    CallTrace trace;
    platform::EntryPointCall call = platform::CallEntryPoint(entryPoint, cardType, out.data());
    trace.Done(fileName_, slot_, name, call.result);
    TraceStackMoved(fileName_, name, call);
    CheckOverrun(name, out);
    return call.result;
}

int ReaderDriver::Call(const char* name, Step2Fn entryPoint, char* input, DriverBuffer& out) const {
    CallTrace trace;
    platform::EntryPointCall call = platform::CallEntryPoint(entryPoint, input, out.data());
    trace.Done(fileName_, slot_, name, call.result);
    TraceStackMoved(fileName_, name, call);
    CheckOverrun(name, out);
    return call.result;
}

void ReaderDriver::CheckOverrun(const char* name, const DriverBuffer& out) const {
    overran_ = out.Overran();
    if (overran_)
        Trace(fileName_ + " " + name + " wrote past its " + std::to_string(kDriverBufferSize) +
              "-byte buffer: its text is refused");
}

int ReaderDriver::ReadCardBas(DriverBuffer& buffer) const {
    return Call(TOLVAR_DRIVER_READ_CARD_BAS, readCardBas_, kCardType, buffer);
}

EntryPoints ReaderDriver::ResolveEntryPoints() {
    if (!stepsResolved_ && library_) {
        step1_ = Resolve<ReadFn>(library_, TOLVAR_DRIVER_HSM_STEP1);
        step2_ = Resolve<Step2Fn>(library_, TOLVAR_DRIVER_HSM_STEP2);
        stepsResolved_ = true;
    }
    return {readCardBas_ != nullptr, step1_ != nullptr, step2_ != nullptr};
}

int ReaderDriver::HsmStep1(DriverBuffer& buffer) const {
    return Call(TOLVAR_DRIVER_HSM_STEP1, step1_, kCardType, buffer);
}

int ReaderDriver::HsmStep2(const std::string& input, DriverBuffer& buffer) const {
    // The driver takes a writable pointer; give it a copy of its own.
    std::string copy = input;
    return Call(TOLVAR_DRIVER_HSM_STEP2, step2_, copy.data(), buffer);
}

bool AnswersProbe(const ReaderDriver& driver, DriverBuffer& buffer, int& result) {
    result = driver.ReadCardBas(buffer);
    return result != kNoReaderResult || driver.Overran();
}

ProbeOutcome ProbeReaderDrivers(DriverBuffer& buffer) {
    int result = 0;
    Probed<std::optional<ReaderDriver>> probed =
        Probe(ReaderDriver::Load, [&](const ReaderDriver& driver) { return AnswersProbe(driver, buffer, result); });
    return {probed.status, result, std::move(probed.bound)};
}

}  // namespace tolvar::drivers
