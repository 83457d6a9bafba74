/*
 * Looks up one host name through the socket plug-in and prints its canonical name and addresses.
 * RunResolve gets a resolver, starts a frame thread, binds an operation to a frame on it and
 * commits that to the resolver. The result comes back as MSG_IOCOMPLETE to CResolveSink, which
 * stores it under a mutex for the caller blocked in Wait.
 */
#include "resolve.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "frame_thread.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wire_values.h"

namespace host {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // the resolver's own stages end well before

// The frame's sink: keeps the one look-up's result.
class CResolveSink final
    : public vesksdk::CComObject<CResolveSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (!op) return E_NOTIMPL;
        uint32_t error = 0;
        op->GetCompletedResult(&error, nullptr, nullptr);
        std::string name;
        std::vector<std::string> addresses;
        CInterfacePtr<IStringsStack> stack;
        // Without a stack, name and addresses stay empty and only the error is passed on.
        if (op->GetCompletedObject(1, IID_IStringsStack, vesksdk::PutVoid(stack)) == S_OK && stack) {
            tagSTRING text{};
            if (stack->Get(&text) == S_OK) name.assign(vesksdk::ViewOf(text));
            // Pop takes one address at a time until it returns something other than S_OK; the
            // setter is emptied in between so that no text carries over to the next.
            for (vesksdk::CStringSetter out(1); stack->Pop(&out) == S_OK; out.Set(nullptr))
                addresses.push_back(out.Text());
        }
        // The operation is read before the lock is taken; under it all four fields change
        // together, so Wait cannot see m_done with a half-written result.
        std::scoped_lock lock(m_mutex);
        m_error = error;
        m_name = std::move(name);
        m_addresses = std::move(addresses);
        m_done = true;
        m_cv.notify_all();
        return S_OK;
    }

    bool Wait(uint32_t* error, std::string* name, std::vector<std::string>* addresses) {
        std::unique_lock lock(m_mutex);
        // On a time-out the caller's variables are left as they were.
        if (!m_cv.wait_for(lock, kPatience, [&] { return m_done; })) return false;
        *error = m_error;
        *name = m_name;
        *addresses = m_addresses;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    uint32_t m_error = 0;
    std::string m_name;
    std::vector<std::string> m_addresses;
};

}  // namespace

int RunResolve(InstancesManager* manager, const std::string& name, const std::string& url, uint32_t family) {
    CInterfacePtr<IVeskNetwork> network;
    // Verify loads and starts the plug-in, so it has to come before the request for its telvor
    // instance.
    if (manager->Verify(vesksdk::MakeStringPair("com.app.telvor")) != S_OK ||
        vesksdk::GetInstanceInto(manager, "telvor", &network) != S_OK || !network) {
        fprintf(stderr, "tavrin-host: no socket plug-in\n");
        return 2;
    }
    CInterfacePtr<IVeskDnsResolver> resolver;
    if (url.empty()) {
        CInterfaceQIPtr<IObjectHolder> holder(network.get());
        // Asks the network object for its default resolver; if it is no holder or has none, the
        // null check below catches it.
        if (holder) holder->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, vesksdk::PutVoid(resolver));
    } else {
        // The system's hosts file, and the DNS plug-in asking the servers of url.
        network->CreateVeskDnsResolver(vesksdk::MakeStringPair("dns"), nullptr, vesksdk::MakeStringPair(url),
                                       nullptr, resolver.put());
    }
    if (!resolver) {
        fprintf(stderr, "tavrin-host: no resolver%s%s\n", url.empty() ? "" : " for ", url.c_str());
        return 2;
    }
    CInterfacePtr<ITavrinThread> thread = StartFrameThread(manager, EngineChoice("port"));
    if (!thread) return 2;
    CInterfacePtr<CResolveSink> sink;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<IVeskNetIoOperation> op;
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CResolveSink>(&made) != S_OK) return 2;
    sink.Attach(static_cast<CResolveSink*>(made));
    int status = 0;
    // Each step needs the one before: a frame that reports to sink, an operation on that frame,
    // the host name in it, then Commit. The || chain stops at the first that fails, so Commit
    // never gets an unprepared operation.
    if (thread->CreateTavrin(sink.get(), 8, frame.put()) != S_OK ||
        network->CreateVeskIoOperation(frame.get(), family, 0, IID_IVeskNetIoOperation,
                                       vesksdk::PutVoid(op)) != S_OK ||
        op->SetHost(vesksdk::MakeStringPair(name), 0) != S_OK || resolver->Commit(op.get(), family) != S_OK) {
        fprintf(stderr, "tavrin-host: the look-up of %s did not start\n", name.c_str());
        status = 2;
    } else {
        uint32_t error = 0;
        std::string canonical;
        std::vector<std::string> addresses;
        if (!sink->Wait(&error, &canonical, &addresses)) {
            fprintf(stderr, "tavrin-host: no answer for %s\n", name.c_str());
            status = 4;
        } else if (error != 0) {
            printf("%s: error %u\n", name.c_str(), error);
            status = 3;
        } else {
            printf("%s: canonical name %s\n", name.c_str(),
                   canonical.empty() ? name.c_str() : canonical.c_str());
            for (const std::string& address : addresses) printf("  %s\n", address.c_str());
        }
    }
    fflush(stdout);
    // Also reached when the start failed, with frame possibly null. Shutdown comes before the
    // references go, and the thread is let go last, after the operation, the frame and the
    // resolver.
    if (frame) frame->Shutdown();
    op = nullptr;
    frame = nullptr;
    resolver = nullptr;
    thread = nullptr;
    return status;
}

}  // namespace host
