/*
 * Runs the blocking system look-up for one pending resolver entry and reports the outcome to the
 * resolver. OnMessage takes name and family from the entry, SystemLookup turns the address list
 * into texts, and these go back in a MSG_STATE message together with the same entry. The lock
 * guards the service text alone and is never held during the look-up.
 */
#include "resolver_system_step.h"

#include <cstring>
#include <new>

#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_pair.h"

namespace telvor {
namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskDnsResolver");

constexpr size_t kMaxAnswer = 255;  // what the answer's count byte holds
constexpr uint8_t kSystemTtl = 30;

}  // namespace

uint32_t SystemLookup(const std::string& name, uint32_t family, const char* service,
                      std::vector<std::string>* texts) {
    addrinfo hints{};
    // Only the family is narrowed; repeated addresses in the list are not filtered out.
    hints.ai_family = static_cast<int>(family);
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), service, &hints, &list) != 0)
        return static_cast<uint32_t>(WSAGetLastError());
    // Adding a text can throw, and the list belongs to getaddrinfo, so it is freed on that path
    // before the exception goes on to OnMessage.
    try {
        // The cap keeps the count within its byte: 256 records would be stored as 0.
        for (const addrinfo* r = list; r != nullptr && texts->size() < kMaxAnswer; r = r->ai_next) {
            if (r->ai_addr == nullptr) continue;
            char text[vesksdk::kAddressTextSize];
            const bool v4 = r->ai_family == AF_INET;
            const void* address =
                v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr)
                   : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr);
            const int32_t length = vesksdk::FormatAddress(
                address, text, static_cast<uint32_t>(v4 ? VESK_AF_INET : VESK_AF_INET6));
            if (length > 0) texts->emplace_back(text, static_cast<size_t>(length));
        }
    } catch (...) {
        freeaddrinfo(list);
        throw;
    }
    freeaddrinfo(list);
    return texts->empty() ? static_cast<uint32_t>(VESK_E_NONAME) : 0;
}

HRESULT CSystemLookup::OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept {
    if (message != MSG_EXECUTE || object == nullptr || *object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IDnsHostInfo> entry(*object);
    if (!entry) return E_INVALIDARG;
    try {
        tagSTRING name{};
        uint32_t family = 0;
        entry->GetHost(&name, &family, nullptr);
        const std::string host(vesksdk::ViewOf(name));
        std::string service;
        {
            // The service is copied so that SetService need not wait for a slow look-up; a change
            // made meanwhile applies from the next one.
            common::CMutexGuard guard(m_lock);
            service = m_service;
        }
        std::vector<std::string> texts;
        const uint32_t code = SystemLookup(host, family, service.empty() ? nullptr : service.c_str(), &texts);
        // A name without addresses is an ordinary result and is not logged, but like any other
        // code it still goes to the resolver, with no records and a ttl of 0.
        if (code != 0 && code != static_cast<uint32_t>(VESK_E_NONAME)) {
            VESK_LOG(g_logger, 5,
                     '[' << m_owner << "] call getaddrinfo return 1 while resolver " << host
                         << ", af: " << family << ", lErrorCode: " << code);
        }
        std::vector<tagSTRING> records;
        records.reserve(texts.size());
        for (const std::string& text : texts) records.push_back(vesksdk::MakeStringPair(text));
        DnsAnswerList answer{};
        answer.count = static_cast<uint8_t>(records.size());
        answer.ttl = code == 0 ? kSystemTtl : 0;
        // The answer only points at the records, so they and the texts have to outlive the
        // OnMessage call below.
        answer.addresses = records.data();
        IUnknown* slot = entry.get();
        m_resolver->OnMessage(MSG_STATE, code, reinterpret_cast<uint64_t>(&answer), &slot);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CSystemLookup::SetService(std::string_view service) {
    common::CMutexGuard guard(m_lock);
    m_service.assign(service);
}

}  // namespace telvor
