// The Win32 side of the HSM service's TLS: SChannel through SSPI over the
// library's own SendAll/ReceiveSome, so that every wait keeps its deadline.
// The system's automatic checks are off (SCH_CRED_MANUAL_CRED_VALIDATION):
// the service's chain is built here, against the CA file's certificates
// alone when one is configured, and its dates and host name checked before
// a byte of the request goes out.
#include "platform/tls.h"

// Winsock's headers go before windows.h, which the others bring; the chain
// parameters' later fields (dwUrlRetrievalTimeout) are asked for first.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS and TLS_PARAMETERS
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "platform/module_win32.h"
#include "platform/network.h"
#include "platform/system_message_win32.h"

namespace tolvar::platform {

// The session over one connected socket: its credentials and context, the
// records received but not yet decrypted, and the plain bytes decrypted but
// not yet handed out.
struct TlsChannel {
    SocketHandle socket = kNoSocket;
    std::wstring target;  // the host name, for SNI
    CredHandle credentials{};
    CtxtHandle context{};
    bool hasCredentials = false;
    bool hasContext = false;
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> received;  // encrypted, from the front
    std::vector<char> plain;
    std::size_t plainTaken = 0;
    bool ended = false;  // the service's close_notify came
};

namespace {

using Clock = std::chrono::steady_clock;

// The largest CA file read: a bundle of every public root is a few hundred KiB.
constexpr std::size_t kMaxCaFileBytes = 1024 * 1024;
// The most handshake bytes held at once, waiting for a whole message (a
// certificate chain of a few KiB is usual; TLS lets a message reach 16 MiB).
constexpr std::size_t kMaxHandshakeBytes = 256 * 1024;
// What is read from the socket at a time.
constexpr std::size_t kReceiveChunk = 16 * 1024 + 512;
constexpr DWORD kContextRequirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                       ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                       ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr DWORD kTls12AndLater = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
// wininet.h's SECURITY_FLAG_IGNORE_CERT_CN_INVALID, for the chain policy.
constexpr DWORD kPolicyIgnoresName = 0x00001000;
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemEnd[] = "-----END CERTIFICATE-----";

std::string Utf8(const wchar_t* wide, int length = -1) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
    if (length == -1) text.pop_back();  // its NUL
    return text;
}

std::wstring Wide(const std::string& utf8) {
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

// An SSPI status in words: the system's text and the code.
std::string StatusWords(SECURITY_STATUS status) { return SystemMessage(static_cast<DWORD>(status)); }

TlsStart Refused(TlsCheck check, std::string reason) {
    TlsStart start;
    start.check = check;
    start.reason = std::move(reason);
    return start;
}

// ---- The CA file: its certificates in a store of their own.

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// The CA file whole; a device or a pipe of that name (CON, a COM port) is
// refused before anything is read from it.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& reason) {
    HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "the CA file " + path + " cannot be opened: " + SystemMessage(GetLastError());
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    std::string bytes;
    bool read = false;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        reason = "the CA file " + path + " is no regular file";
    } else if (static_cast<ULONGLONG>(size.QuadPart) > kMaxCaFileBytes) {
        reason = "the CA file " + path + " is larger than " + std::to_string(kMaxCaFileBytes) + " bytes";
    } else {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        read = bytes.empty() || (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                                 got == bytes.size());
        if (!read) reason = "the CA file " + path + " cannot be read: " + SystemMessage(GetLastError());
    }
    CloseHandle(file);
    if (!read) return std::nullopt;
    return bytes;
}

// Every PEM certificate of the file, each of which must decode; a file with
// none is refused, since it would trust nothing and say so only later.
Store LoadCaFile(const std::string& path, std::string& reason) {
    std::optional<std::string> pem = ReadWholeFile(path, reason);
    if (!pem) return nullptr;
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        reason = "no certificate store for the CA file: " + SystemMessage(GetLastError());
        return nullptr;
    }
    std::size_t count = 0;
    for (std::size_t begin = pem->find(kPemBegin); begin != std::string::npos;
         begin = pem->find(kPemBegin, begin + 1)) {
        const std::size_t end = pem->find(kPemEnd, begin);
        const std::string block =
            end == std::string::npos ? std::string() : pem->substr(begin, end + sizeof kPemEnd - 1 - begin);
        const auto length = static_cast<DWORD>(block.size());
        DWORD size = 0;
        std::vector<BYTE> der;
        bool added = !block.empty() && CryptStringToBinaryA(block.c_str(), length, CRYPT_STRING_BASE64HEADER,
                                                            nullptr, &size, nullptr, nullptr);
        if (added) {
            der.resize(size);
            added = CryptStringToBinaryA(block.c_str(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                         nullptr, nullptr) &&
                    CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
        if (!added) {
            reason = "certificate " + std::to_string(count + 1) + " of the CA file " + path + " does not decode";
            return nullptr;
        }
        ++count;
    }
    if (count == 0) {
        reason = "the CA file " + path + " holds no PEM certificate";
        return nullptr;
    }
    return store;
}

// ---- The handshake.

bool TimeIsUp(Deadline deadline) { return Clock::now() >= deadline; }

// More bytes from the socket onto `channel.received`; false at the end of
// the stream, the deadline or an error.
bool ReceiveMore(TlsChannel& channel, Deadline deadline) {
    const std::size_t had = channel.received.size();
    channel.received.resize(had + kReceiveChunk);
    const std::size_t got = ReceiveSome(channel.socket, channel.received.data() + had, kReceiveChunk, deadline);
    channel.received.resize(had + got);
    return got > 0;
}

// The bytes SSPI left unread at the end of the input: the front of the next
// record.
void KeepExtra(TlsChannel& channel, const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= channel.received.size())
        channel.received.erase(channel.received.begin(), channel.received.end() - extra.cbBuffer);
    else
        channel.received.clear();
}

bool SendToken(TlsChannel& channel, SecBuffer& token, Deadline deadline) {
    bool sent = true;
    if (token.pvBuffer && token.cbBuffer > 0)
        sent = SendAll(channel.socket, static_cast<const char*>(token.pvBuffer), token.cbBuffer, deadline);
    if (token.pvBuffer) FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
}

// A handshake cut short: by the deadline, or by the service.
TlsStart HandshakeFailure(Deadline deadline, const std::string& what) {
    if (TimeIsUp(deadline)) return Refused(TlsCheck::TimedOut, "the TLS handshake did not end within the connect time-out");
    return Refused(TlsCheck::Handshake, what);
}

// The handshake's messages until the context is complete, starting with the
// client's hello for a new context, or with what is already received for a
// context the service renegotiates (TLS 1.3's post-handshake messages come so).
TlsStart Handshake(TlsChannel& channel, Deadline deadline) {
    bool needInput = channel.hasContext && channel.received.empty();
    for (;;) {
        if (needInput) {
            if (channel.received.size() >= kMaxHandshakeBytes)
                return Refused(TlsCheck::Handshake, "the service's handshake message is larger than " +
                                                        std::to_string(kMaxHandshakeBytes) + " bytes");
            if (!ReceiveMore(channel, deadline))
                return HandshakeFailure(deadline, "the service closed the connection during the TLS handshake");
        }
        SecBuffer in[2] = {{static_cast<unsigned long>(channel.received.size()), SECBUFFER_TOKEN,
                            channel.received.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        DWORD attributes = 0;
        const bool first = !channel.hasContext;
        SECURITY_STATUS status = InitializeSecurityContextW(
            &channel.credentials, first ? nullptr : &channel.context, const_cast<wchar_t*>(channel.target.c_str()),
            kContextRequirements, 0, 0, first ? nullptr : &inDesc, 0, first ? &channel.context : nullptr, &outDesc,
            &attributes, nullptr);
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) channel.hasContext = true;
        if (out[1].pvBuffer) FreeContextBuffer(out[1].pvBuffer);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            needInput = true;
            continue;
        }
        // A token goes out on failure too: the alert that tells the service why.
        const bool sent = SendToken(channel, out[0], deadline);
        if (FAILED(status))
            return HandshakeFailure(deadline, "the TLS handshake failed: " + StatusWords(status));
        if (!sent) return HandshakeFailure(deadline, "the TLS handshake could not be sent to the service");
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The service asks for a client certificate; the library has none
            // to give and goes on without, over the same input.
            needInput = false;
            continue;
        }
        if (!first) KeepExtra(channel, in[1]);
        if (status == SEC_E_OK) {
            TlsStart done;
            done.check = TlsCheck::Passed;
            return done;
        }
        if (status != SEC_I_CONTINUE_NEEDED)
            return Refused(TlsCheck::Handshake, "the TLS handshake failed: " + StatusWords(status));
        needInput = channel.received.empty();
    }
}

// Strongest first: the newer credentials (Windows 10 1809 and later) allow
// TLS 1.3 beside 1.2; the older form is asked for TLS 1.2 and 1.3, then for
// 1.2 alone, which every system since Windows 7 SP1 grants, and last without
// SCH_USE_STRONG_CRYPTO, for a Windows 7 without the update that knows it.
SECURITY_STATUS AcquireCredentials(CredHandle& credentials) {
    constexpr DWORD kManual = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    constexpr DWORD kFlags = kManual | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ~kTls12AndLater;
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = kFlags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    TimeStamp expiry{};
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                       SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr,
                                                       &credentials, &expiry);
    struct Older {
        DWORD protocols, flags;
    };
    for (Older form : {Older{kTls12AndLater, kFlags}, Older{SP_PROT_TLS1_2_CLIENT, kFlags},
                       Older{SP_PROT_TLS1_2_CLIENT, kManual}}) {
        if (status == SEC_E_OK) break;
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.grbitEnabledProtocols = form.protocols;
        older.dwFlags = form.flags;
        status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                           nullptr, &older, nullptr, nullptr, &credentials, &expiry);
    }
    return status;
}

// ---- The service's certificate.

struct CertificateFreer {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB copy = name;
    constexpr DWORD kForm = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    DWORD length = CertNameToStrW(X509_ASN_ENCODING, &copy, kForm, nullptr, 0);
    std::wstring text(length, L'\0');
    if (length > 0) CertNameToStrW(X509_ASN_ENCODING, &copy, kForm, text.data(), length);
    return Utf8(text.c_str());
}

// UTC, as "2027-01-03 08:15:20".
std::string TimeText(const FILETIME& time) {
    SYSTEMTIME t{};
    if (!FileTimeToSystemTime(&time, &t)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

// The subjectAltName's entries the host name is checked against.
struct AltNames {
    std::vector<std::string> dns;
    std::vector<std::vector<BYTE>> ips;
};

AltNames AltNamesOf(const CERT_CONTEXT* certificate) {
    AltNames names;
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, const_cast<CERT_EXTENSION*>(info->rgExtension));
    if (!extension) return names;
    CERT_ALT_NAME_INFO* decoded = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
        return names;
    for (DWORD i = 0; i < decoded->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
            names.dns.push_back(Utf8(entry.pwszDNSName));
        else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS)
            names.ips.emplace_back(entry.IPAddress.pbData, entry.IPAddress.pbData + entry.IPAddress.cbData);
    }
    LocalFree(decoded);
    return names;
}

std::string IpText(const std::vector<BYTE>& ip) {
    char text[64] = {};
    if (ip.size() == 4)
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    else if (ip.size() == 16)
        InetNtopA(AF_INET6, ip.data(), text, sizeof text);
    return text;
}

TlsCertificateInfo InfoOf(const CERT_CONTEXT* certificate) {
    TlsCertificateInfo info;
    info.subject = NameText(certificate->pCertInfo->Subject);
    info.issuer = NameText(certificate->pCertInfo->Issuer);
    AltNames names = AltNamesOf(certificate);
    info.names = names.dns;
    for (const auto& ip : names.ips) info.names.push_back(IpText(ip));
    info.notBefore = TimeText(certificate->pCertInfo->NotBefore);
    info.notAfter = TimeText(certificate->pCertInfo->NotAfter);
    return info;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
}

// A DNS entry against a host name: whole, or a "*." wildcard standing for
// exactly the leftmost label (never for an address).
bool DnsMatches(const std::string& pattern, const std::string& host) {
    if (pattern.rfind("*.", 0) != 0) return SameText(pattern, host);
    const std::size_t dot = host.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    return SameText(pattern.substr(1), host.substr(dot));
}

bool HostNameMatches(const CERT_CONTEXT* certificate, const std::string& host) {
    const AltNames names = AltNamesOf(certificate);
    in_addr v4{};
    in6_addr v6{};
    if (InetPtonA(AF_INET, host.c_str(), &v4) == 1) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
        return std::any_of(names.ips.begin(), names.ips.end(), [&](const std::vector<BYTE>& ip) {
            return ip.size() == 4 && std::memcmp(ip.data(), bytes, 4) == 0;
        });
    }
    if (InetPtonA(AF_INET6, host.c_str(), &v6) == 1) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
        return std::any_of(names.ips.begin(), names.ips.end(), [&](const std::vector<BYTE>& ip) {
            return ip.size() == 16 && std::memcmp(ip.data(), bytes, 16) == 0;
        });
    }
    return std::any_of(names.dns.begin(), names.dns.end(),
                       [&](const std::string& name) { return DnsMatches(name, host); });
}

struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
struct EngineFreer {
    void operator()(void* engine) const { CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(engine)); }
};

// An engine whose only roots are the CA file's. Its configuration is the
// Windows 7 form (hExclusiveRoot, without Windows 8's dwExclusiveFlags),
// which later systems take too; a system without exclusive roots (older
// Wine) gives none, and the default engine builds the chain instead.
HCERTCHAINENGINE ExclusiveEngine(HCERTSTORE trusted) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = trusted;
    HCERTCHAINENGINE engine = nullptr;
    return CertCreateCertificateChainEngine(&config, &engine) ? engine : nullptr;
}

// Whether `certificate` is in `store` with the same encoded bytes. The
// store's own CERT_FIND_EXISTING matches on issuer and serial number alone,
// which a forged root copying the CA's name and serial passes.
bool InStoreByteForByte(HCERTSTORE store, const CERT_CONTEXT* certificate) {
    for (const CERT_CONTEXT* c = CertEnumCertificatesInStore(store, nullptr); c;
         c = CertEnumCertificatesInStore(store, c)) {
        if (c->cbCertEncoded == certificate->cbCertEncoded &&
            std::memcmp(c->pbCertEncoded, certificate->pbCertEncoded, c->cbCertEncoded) == 0) {
            CertFreeCertificateContext(c);
            return true;
        }
    }
    return false;
}

// The chain from the service's certificate (with what the service sent
// beside it, and with a CA file its certificates) to a root: with a CA file
// one of its certificates, else one of the system's.
TlsStart VerifyPeer(const CERT_CONTEXT* certificate, const std::string& host, HCERTSTORE trusted,
                    Deadline deadline) {
    std::unique_ptr<void, EngineFreer> engine(trusted ? ExclusiveEngine(trusted) : nullptr);
    Store candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!candidates)
        return Refused(TlsCheck::Resources, "no certificate store for the chain: " + SystemMessage(GetLastError()));
    CertAddStoreToCollection(candidates.get(), certificate->hCertStore, 0, 0);
    if (trusted) CertAddStoreToCollection(candidates.get(), trusted, 0, 0);
    // With a CA file nothing is fetched: its certificates alone decide. With
    // the system's roots, what the system fetches (an intermediate the
    // service left out, a root Windows installs on first use) waits no longer
    // than the handshake's time left. The parameters' Windows 7 form.
    CERT_CHAIN_PARA para{};
    para.cbSize = offsetof(CERT_CHAIN_PARA, fCheckRevocationFreshnessTime);
    if (deadline != Deadline::max())
        para.dwUrlRetrievalTimeout = static_cast<DWORD>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    // The service's certificate must be meant for a TLS server: one issued
    // for clients only is refused even when it carries the service's names.
    static char serverAuthentication[] = szOID_PKIX_KP_SERVER_AUTH;
    static LPSTR serverUsage[] = {serverAuthentication};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverUsage;
    const DWORD fetching = trusted ? CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL : 0;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), certificate, nullptr,
                                 candidates.get(), &para, fetching, nullptr, &built))
        return Refused(TlsCheck::Chain, "the service's certificate chain cannot be built: " + SystemMessage(GetLastError()));
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(built);
    if (TimeIsUp(deadline))
        return Refused(TlsCheck::TimedOut, "the service's certificate chain was not built within the connect time-out");
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    if (errors & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID))
        return Refused(TlsCheck::Validity, "a certificate of the service's chain is expired or not yet valid");
    // The root must be one of the CA file's certificates, byte for byte,
    // whether or not the engine kept to its exclusive roots; such a root is
    // trusted here whatever the system's own list says.
    bool rootTrusted = false;
    if (trusted && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        rootTrusted = InStoreByteForByte(trusted, root);
        if (!rootTrusted)
            return Refused(TlsCheck::Chain, "the service's certificate does not lead to a certificate of the CA file");
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    // Every other fault of the chain refuses it here: the SSL policy of some
    // systems (Wine's) passes a chain that stops short of any root.
    if (errors & CERT_TRUST_IS_PARTIAL_CHAIN)
        return Refused(TlsCheck::Chain, "the service's certificate does not lead to a trusted root");
    if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT)
        return Refused(TlsCheck::Chain, "the service's certificate leads to a root the system does not trust");
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return Refused(TlsCheck::Chain, "the service's certificate is not meant for a TLS server");
    if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        return Refused(TlsCheck::Chain, "a signature of the service's certificate chain does not verify");
    if (errors != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(errors));
        return Refused(TlsCheck::Chain, std::string("the service's certificate chain is not trusted (trust status ") +
                                            hex + ")");
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // The system's SSL rules on top (the service's key usage among them);
    // the CA file's root was checked above, and the system need not know it.
    if (rootTrusted) policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The host name is checked below against the subjectAltName alone (DNS
    // and IP entries alike); the policy keeps to the chain.
    ssl.fdwChecks = kPolicyIgnoresName;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
        return Refused(TlsCheck::Chain, "the service's certificate chain cannot be checked: " + SystemMessage(GetLastError()));
    if (status.dwError == static_cast<DWORD>(CERT_E_EXPIRED))
        return Refused(TlsCheck::Validity, "a certificate of the service's chain is expired or not yet valid");
    if (status.dwError != 0)
        return Refused(TlsCheck::Chain, "the service's certificate chain is not trusted: " + SystemMessage(status.dwError));
    if (!HostNameMatches(certificate, host))
        return Refused(TlsCheck::HostName, "the service's certificate is not for " + host +
                                               " (no matching DNS or IP entry in its subjectAltName)");
    TlsStart passed;
    passed.check = TlsCheck::Passed;
    return passed;
}

TlsStart CheckVersion(TlsChannel& channel) {
    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(&channel.context, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK)
        return Refused(TlsCheck::Version, "the TLS version of the session cannot be told");
    if (!(connection.dwProtocol & kTls12AndLater))
        return Refused(TlsCheck::Version, "the service's TLS version is older than 1.2");
    TlsStart passed;
    passed.check = TlsCheck::Passed;
    return passed;
}

void FreeChannel(TlsChannel* channel) {
    if (channel->hasContext) DeleteSecurityContext(&channel->context);
    if (channel->hasCredentials) FreeCredentialsHandle(&channel->credentials);
    delete channel;
}

TlsStart Start(TlsChannel& channel, const std::string& hostName, const std::string& caFilePath, Deadline deadline) {
    Store trusted;
    if (!caFilePath.empty()) {
        std::string reason;
        trusted = LoadCaFile(caFilePath, reason);
        if (!trusted) return Refused(TlsCheck::CaFile, reason);
    }
    SECURITY_STATUS status = AcquireCredentials(channel.credentials);
    if (status != SEC_E_OK)
        return Refused(TlsCheck::Resources, "no TLS 1.2 credentials from SChannel: " + StatusWords(status));
    channel.hasCredentials = true;
    channel.target = Wide(hostName);
    TlsStart start = Handshake(channel, deadline);
    if (start.check != TlsCheck::Passed) return start;
    const CERT_CONTEXT* received = nullptr;
    status = QueryContextAttributesW(&channel.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
    if (status != SEC_E_OK || !received)
        return Refused(TlsCheck::Chain, "the service sent no certificate");
    Certificate peer(received);
    TlsCertificateInfo info = InfoOf(peer.get());
    start = CheckVersion(channel);
    if (start.check == TlsCheck::Passed) start = VerifyPeer(peer.get(), hostName, trusted.get(), deadline);
    if (start.check == TlsCheck::Passed) {
        status = QueryContextAttributesW(&channel.context, SECPKG_ATTR_STREAM_SIZES, &channel.sizes);
        if (status != SEC_E_OK)
            start = Refused(TlsCheck::Resources, "the TLS record sizes cannot be told: " + StatusWords(status));
    }
    start.peer = std::move(info);
    return start;
}

// The next record's plain bytes into `channel.plain`: true when a record was
// decrypted (its plain part may be empty), false at the end of the session,
// the deadline or an error.
bool DecryptNext(TlsChannel& channel, Deadline deadline) {
    for (;;) {
        if (!channel.received.empty()) {
            SecBuffer buffers[4] = {{static_cast<unsigned long>(channel.received.size()), SECBUFFER_DATA,
                                     channel.received.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = DecryptMessage(&channel.context, &desc, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
                const SecBuffer* extra = nullptr;
                for (const SecBuffer& b : buffers) {
                    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                        const char* data = static_cast<const char*>(b.pvBuffer);
                        channel.plain.assign(data, data + b.cbBuffer);
                        channel.plainTaken = 0;
                    }
                    if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
                }
                if (extra) {
                    KeepExtra(channel, *extra);
                } else {
                    channel.received.clear();
                }
                if (status == SEC_I_CONTEXT_EXPIRED) {
                    channel.ended = true;
                    return false;
                }
                // The service's post-handshake messages (TLS 1.3 tickets, a
                // key update) go through the handshake's own loop.
                if (status == SEC_I_RENEGOTIATE && Handshake(channel, deadline).check != TlsCheck::Passed)
                    return false;
                return true;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) return false;
        }
        if (channel.received.size() >= channel.sizes.cbHeader + channel.sizes.cbMaximumMessage +
                                           channel.sizes.cbTrailer + kReceiveChunk)
            return false;  // no record is that long
        if (!ReceiveMore(channel, deadline)) return false;
    }
}

}  // namespace

TlsStart StartTls(SocketHandle socket, const std::string& hostName, const std::string& caFilePath, Deadline deadline) {
    auto* channel = new (std::nothrow) TlsChannel;
    if (!channel) return Refused(TlsCheck::Resources, "no memory for the TLS session");
    channel->socket = socket;
    TlsStart start;
    try {
        start = Start(*channel, hostName, caFilePath, deadline);
    } catch (const std::bad_alloc&) {
        start = Refused(TlsCheck::Resources, "no memory for the TLS session");
    }
    if (start.check == TlsCheck::Passed)
        start.channel = channel;
    else
        FreeChannel(channel);
    return start;
}

std::size_t TlsReceiveSome(TlsChannel* channel, char* buffer, std::size_t size, Deadline deadline) {
    if (!channel || size == 0) return 0;
    try {
        while (channel->plainTaken == channel->plain.size()) {
            channel->plain.clear();
            channel->plainTaken = 0;
            if (channel->ended || !DecryptNext(*channel, deadline)) return 0;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const std::size_t count = std::min(size, channel->plain.size() - channel->plainTaken);
    std::memcpy(buffer, channel->plain.data() + channel->plainTaken, count);
    channel->plainTaken += count;
    return count;
}

bool TlsSendAll(TlsChannel* channel, const char* data, std::size_t size, Deadline deadline) {
    if (!channel) return false;
    const SecPkgContext_StreamSizes& sizes = channel->sizes;
    try {
        std::vector<char> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
        while (size > 0) {
            const std::size_t part = std::min<std::size_t>(size, sizes.cbMaximumMessage);
            std::memcpy(record.data() + sizes.cbHeader, data, part);
            SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                    {static_cast<unsigned long>(part), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                                    {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + part},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            if (EncryptMessage(&channel->context, 0, &desc, 0) != SEC_E_OK) return false;
            const std::size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            if (!SendAll(channel->socket, record.data(), length, deadline)) return false;
            data += part;
            size -= part;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void EndTls(TlsChannel* channel) {
    if (!channel) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&channel->context, &controlDesc) == SEC_E_OK) {
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        DWORD attributes = 0;
        SECURITY_STATUS status =
            InitializeSecurityContextW(&channel->credentials, &channel->context, nullptr, kContextRequirements, 0, 0,
                                       nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
        // The close_notify goes only if the socket takes it at once.
        if (!FAILED(status)) SendToken(*channel, out, Clock::now());
        else if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
    }
    FreeChannel(channel);
}

}  // namespace tolvar::platform
