// Figure 3, one HSM service call against a plain HTTP POST of the same
// envelope, and figure 4, how long a call takes against services that fail.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bench/figures.h"
#include "bench/options.h"
#include "bench/os.h"
#include "bench/shared.h"
#include "bench/tls_service.h"
#include "flow/config.h"
#include "hsm/hsm_service_call.h"
#include "hsm/soap_session.h"

namespace tolvar::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRoundTripTarget = 1.5;
constexpr double kRefusedBoundSeconds = 0.1;  // "far under a second"
constexpr double kMarginSeconds = 0.2;
constexpr int kSoapTcpError = 28;
// The receive time-out a host is promised (README: 10 s, about 20 s for a
// silent service over the two attempts). The full run holds the library's
// own value to it from both sides: a call that ends sooner fails its row too.
constexpr int kDocumentedReceiveSeconds = 10;

// The eight values of the staged Step1 record.
const hsm::HsmRequestValues kValues{"110100",           "3B6C000000000000",
                                    "03",               "110100D15600000500BE0D2E6B3D0A17",
                                    "0123456789ABCDEF", "FEDCBA9876543210",
                                    "1122334455667788", "8877665544332211"};

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The exact bytes the library sends for kValues, caught by a loopback
// server (the call itself then fails, which does not matter here).
std::string CapturedEnvelope() {
    LoopbackServer capture(LoopbackServer::Kind::Capturing);
    hsm::CallHsmService(kValues, HsmEndpoint(capture.port()));
    return capture.captured();
}

void BM_HsmRoundTrip(benchmark::State& state) {
    int port = SharedHsmServicePort();
    std::string envelope = CapturedEnvelope();
    if (port == 0 || envelope.empty() || hsm::CallHsmService(kValues, HsmEndpoint(port)).result != 0 ||
        PlainHttpExchange(port, envelope) == 0) {
        state.SkipWithError("the simulated HSM service does not answer");
        return;
    }
    const std::string endpoint = HsmEndpoint(port);
    bool floorFirst = true;
    for (auto _ : state) {
        double floor = 0, ours = 0;
        for (int side = 0; side < 2; ++side) {
            Clock::time_point start = Clock::now();
            if ((side == 0) == floorFirst) {
                benchmark::DoNotOptimize(PlainHttpExchange(port, envelope));
                floor = SecondsSince(start);
            } else {
                benchmark::DoNotOptimize(hsm::CallHsmService(kValues, endpoint).result);
                ours = SecondsSince(start);
            }
        }
        floorFirst = !floorFirst;
        AddRatioSample("3 HSM call vs plain HTTP POST", ours, floor, kRoundTripTarget);
    }
}
BENCHMARK(BM_HsmRoundTrip)->Unit(benchmark::kMicrosecond);

// The same call over TLS (a fresh handshake each call, as every read makes
// one) against the plain call, each to a simulated service of its own with
// the same answers: what TLS adds to a read. For comparison: the handshake's
// cost is the key's and the machine's, no target of ours.
void BM_HsmTlsRoundTrip(benchmark::State& state) {
    const TlsService& service = SharedTlsService();
    if (service.port() == 0) {
        state.SkipWithError(("no TLS service: " + service.why()).c_str());
        return;
    }
    hsm::ServiceTrust trust;
    trust.caFilePath = service.caFile();
    const std::string plain = HsmEndpoint(SharedHsmServicePort());
    const std::string tls = "https://127.0.0.1:" + std::to_string(service.port()) + flow::kServicePath;
    if (hsm::CallHsmService(kValues, plain).result != 0 || hsm::CallHsmService(kValues, tls, {}, trust).result != 0) {
        state.SkipWithError("the simulated HSM service does not answer over TLS");
        return;
    }
    bool plainFirst = true;
    for (auto _ : state) {
        double floor = 0, ours = 0;
        for (int side = 0; side < 2; ++side) {
            Clock::time_point start = Clock::now();
            if ((side == 0) == plainFirst) {
                benchmark::DoNotOptimize(hsm::CallHsmService(kValues, plain).result);
                floor = SecondsSince(start);
            } else {
                benchmark::DoNotOptimize(hsm::CallHsmService(kValues, tls, {}, trust).result);
                ours = SecondsSince(start);
            }
        }
        plainFirst = !plainFirst;
        AddRatioSample("3 HSM call over TLS vs plain HSM call", ours, floor, 0);
    }
}
BENCHMARK(BM_HsmTlsRoundTrip)->Unit(benchmark::kMicrosecond);

// One timed call against a misbehaving server; the row fails when the call
// does not end with the expected code.
void TimeFailingCall(const std::string& figure, LoopbackServer::Kind kind,
                     const hsm::HsmCallTimeouts& timeouts, int expected, double bound,
                     const std::string& basis, double pauseSeconds = 1.0, double atLeastSeconds = 0) {
    LoopbackServer server(kind, pauseSeconds);
    Clock::time_point start = Clock::now();
    int result = hsm::CallHsmService(kValues, HsmEndpoint(server.port()), timeouts).result;
    double seconds = SecondsSince(start);
    // A wrong code, or a call that ended before its time-outs could have,
    // cannot pass: it is shown as exceeding the bound.
    const bool tooSoon = seconds < atLeastSeconds;
    SetBoundRow(figure, result == expected && !tooSoon ? seconds : bound + seconds, bound, "s",
                basis + ", result " + std::to_string(result) + (tooSoon ? ", ended too soon" : ""));
}

// The receive time-out of the silent and trickling rows' bounds: the one a
// host is promised in the full run, the short one of --quick.
int ExpectedReceiveSeconds() {
    return Size().stallSeconds > 0 ? Size().stallSeconds : kDocumentedReceiveSeconds;
}

// The least such a call can take with that time-out: 0 with --quick.
double AtLeastSeconds() {
    return Size().stallSeconds > 0 ? 0 : hsm::kMaxAttempts * kDocumentedReceiveSeconds - kMarginSeconds;
}

void BM_RefusedCall(benchmark::State& state) {
    for (auto _ : state)
        TimeFailingCall("4 call to a refusing port", LoopbackServer::Kind::Refusing, {}, kSoapTcpError,
                        kRefusedBoundSeconds, "2 attempts");
}
BENCHMARK(BM_RefusedCall)->Unit(benchmark::kMillisecond);

void BM_NeverAcceptedCall(benchmark::State& state) {
    hsm::HsmCallTimeouts timeouts;
    double bound = hsm::kMaxAttempts * timeouts.connectSeconds + kMarginSeconds;
    for (auto _ : state)
        TimeFailingCall("4 call to a listener that never accepts", LoopbackServer::Kind::NeverAccepting,
                        timeouts, kSoapTcpError, bound,
                        "2 x connect time-out " + std::to_string(timeouts.connectSeconds) + " s");
}
BENCHMARK(BM_NeverAcceptedCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SilentServiceCall(benchmark::State& state) {
    hsm::HsmCallTimeouts timeouts;
    if (Size().stallSeconds > 0) timeouts.receiveSeconds = Size().stallSeconds;
    double bound = hsm::kMaxAttempts * ExpectedReceiveSeconds() + kMarginSeconds;
    for (auto _ : state)
        TimeFailingCall("4 call to a service that never answers", LoopbackServer::Kind::Silent, timeouts,
                        -1, bound, "2 x receive time-out " + std::to_string(ExpectedReceiveSeconds()) + " s",
                        1.0, AtLeastSeconds());
}
BENCHMARK(BM_SilentServiceCall)->Iterations(1)->Unit(benchmark::kMillisecond);

// The receive time-out of the failure rows: the library's own in the full
// run, a short one with --quick.
hsm::HsmCallTimeouts FailureTimeouts() {
    hsm::HsmCallTimeouts timeouts;
    if (Size().stallSeconds > 0) timeouts.receiveSeconds = Size().stallSeconds;
    return timeouts;
}

// A byte a second inside out (a quarter of the time-out when that is
// shorter), so that no single wait ends: the whole-reply bound, equal to the
// receive time-out, ends each attempt.
void BM_TricklingServiceCall(benchmark::State& state) {
    hsm::HsmCallTimeouts timeouts = FailureTimeouts();
    double pause = std::min(1.0, timeouts.receiveSeconds / 4.0);
    double bound = hsm::kMaxAttempts * ExpectedReceiveSeconds() + kMarginSeconds;
    for (auto _ : state)
        TimeFailingCall("4 call to a service that trickles", LoopbackServer::Kind::Trickling, timeouts, -1,
                        bound, "2 x whole-reply bound " + std::to_string(ExpectedReceiveSeconds()) + " s", pause,
                        AtLeastSeconds());
}
BENCHMARK(BM_TricklingServiceCall)->Iterations(1)->Unit(benchmark::kMillisecond);

// An endless out at full speed: cut at the reply cap on both attempts, at
// once and without the host's memory growing.
constexpr double kEndlessBoundSeconds = 1.0;
constexpr double kEndlessGrowthBoundKiB = 4096;

void BM_EndlessServiceCall(benchmark::State& state) {
    for (auto _ : state) {
        ResetPeakResident();
        std::size_t before = ResidentBytes();
        TimeFailingCall("4 call to an endless service", LoopbackServer::Kind::Endless, FailureTimeouts(), -1,
                        kEndlessBoundSeconds,
                        "2 x reply cap " + std::to_string(hsm::kMaxReplyBytes / 1024) + " KiB");
        std::size_t peak = PeakResidentBytes();
        double growthKiB = peak > before ? (peak - before) / 1024.0 : 0.0;
        SetBoundRow("4 peak resident growth, endless service", growthKiB, kEndlessGrowthBoundKiB, "KiB",
                    "RSS before: " + std::to_string(before / 1024) + " KiB");
    }
}
BENCHMARK(BM_EndlessServiceCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvar::bench
