#pragma once

// A small inner message socket that records what the proxy handlers ask of it: the family of Open, how often
// it was closed or detached, the bytes written, and the kind word of IsOpened.

#include <atomic>
#include <mutex>
#include <string>

#include "tavrin/net_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/string_pair.h"

namespace proxy_test {

inline constexpr const char* kFakeKind = "fake";

class CFakeNet final : public vesksdk::CComObjectChain<CFakeNet, vesksdk::CMultiThreadModelObject,
                                                       vesksdk::CVeskRawSocketStub<INet>> {
public:
    explicit CFakeNet(std::string asked = {}) : protocol(std::move(asked)) {}

    HRESULT Request(tagSTRING, tagSTRING, IUnknown*, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Open(ITavrinThread*, int32_t af, int32_t, int32_t) noexcept override {
        openFamily = af;
        return S_OK;
    }
    HRESULT IsOpened(IStringSetter* kind) noexcept override {
        if (kind != nullptr) kind->Set(vesksdk::MakeStringPair(kFakeKind));
        return S_OK;
    }
    HRESULT GetBlockSize(uint32_t* size) noexcept override {
        if (size != nullptr) *size = 0;
        return S_OK;
    }
    HRESULT Write(IVeskIoOperation* op, uint64_t) noexcept override {
        uint32_t size = 0;
        void* data = nullptr;
        op->GetIoBufferSize(&size, nullptr);
        if (size != 0 && op->GetIoBufferObject(0, nullptr, &data) == S_OK && data != nullptr) {
            std::scoped_lock lock(mutex);
            written.append(static_cast<const char*>(data), size);
        }
        writes.fetch_add(1);
        return S_OK;
    }
    HRESULT Close(uint32_t) noexcept override {
        closes.fetch_add(1);
        return S_OK;
    }
    HRESULT Detach(uint32_t level) noexcept override {
        detaches.fetch_add(1);
        detachLevel = level;
        return S_OK;
    }
    HRESULT Clone(IUnknown*, REFIID riid, void** ppv) noexcept override {
        CFakeNet* copy = nullptr;
        if (const HRESULT hr = vesksdk::CreateObject<CFakeNet>(&copy, protocol); hr != S_OK) return hr;
        const HRESULT hr = copy->QueryInterface(riid, ppv);
        copy->Release();
        return hr;
    }

    std::string Written() {
        std::scoped_lock lock(mutex);
        return written;
    }

    const std::string protocol;  // the text the factory was asked with
    std::atomic<int32_t> openFamily{-1};
    std::atomic<int> closes{0};
    std::atomic<int> detaches{0};
    std::atomic<int> writes{0};
    std::atomic<uint32_t> detachLevel{0};

private:
    std::mutex mutex;
    std::string written;
};

}  // namespace proxy_test
