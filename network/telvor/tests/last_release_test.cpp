// Every socket kind closes when its last reference goes, also when two threads drop the last two at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pal/winsock.h"
#include "socket_host.h"
#include "tavrin_test/descriptor_limit.h"
#include "tavrin_test/wait_until.h"

namespace {

using namespace telvor_test;

// Makes a socket of one kind and opens it on thread; its only reference goes to *out.
struct Kind {
    const char* name;
    HRESULT (*open)(IVeskNetwork* network, ITavrinThread* thread, IVeskIoDevice** out);
};

template <class T>
HRESULT Hand(CInterfacePtr<T>& made, HRESULT opened, IVeskIoDevice** out) {
    if (opened != S_OK) return opened;
    *out = made.Detach();
    return S_OK;
}

const Kind kKinds[] = {
    {"raw",
     [](IVeskNetwork* network, ITavrinThread* thread, IVeskIoDevice** out) {
         CInterfacePtr<IVeskRawSocket> s;
         if (const HRESULT hr = network->CreateVeskRawSocket(0, s.put()); hr != S_OK) return hr;
         return Hand(s, s->Open(thread, 2, SOCK_DGRAM, 17), out);
     }},
    {"icmp",
     [](IVeskNetwork* network, ITavrinThread* thread, IVeskIoDevice** out) {
         CInterfacePtr<IVeskRawSocket> s;
         if (const HRESULT hr = network->CreateVeskRawSocket(1, s.put()); hr != S_OK) return hr;
         return Hand(s, s->Open(thread, 0, 0, 0), out);
     }},
    {"udp",
     [](IVeskNetwork* network, ITavrinThread* thread, IVeskIoDevice** out) {
         CInterfacePtr<IVeskUdpSocket> s;
         if (const HRESULT hr = network->CreateVeskUdpSocket(s.put()); hr != S_OK) return hr;
         return Hand(s, s->Open(thread, 2, SOCK_DGRAM, 17), out);
     }},
    {"tcp",
     [](IVeskNetwork* network, ITavrinThread* thread, IVeskIoDevice** out) {
         CInterfacePtr<IVeskTcpSocket> s;
         if (const HRESULT hr = network->CreateVeskTcpSocket(s.put()); hr != S_OK) return hr;
         return Hand(s, s->Open(thread, 2, SOCK_STREAM, 6), out);
     }},
    {"listener",
     [](IVeskNetwork* network, ITavrinThread* thread, IVeskIoDevice** out) {
         CInterfacePtr<IVeskTcpSocketListener> s;
         if (const HRESULT hr = network->CreateVeskTcpSocketListener(Str(""), s.put()); hr != S_OK) return hr;
         return Hand(s, s->Open(thread, 2, SOCK_STREAM, 6), out);
     }},
};

using LastRelease = FrameHost;

TEST_P(LastRelease, TwoThreadsDroppingTheLastTwoReferencesCloseEverySocketKind) {
    // Enough rounds for the old probe ("AddRef() == 2") to miss the close many times on either engine.
    constexpr int kRounds = 2000;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        {
            // A first socket of the kind makes whatever the kind keeps for the process (pool threads, ...).
            CInterfacePtr<IVeskIoDevice> warm;
            ASSERT_EQ(kind.open(network.get(), thread.get(), warm.put()), 0);
        }
        const size_t before = tavrin_test::OpenDescriptors();
        std::atomic<IVeskIoDevice*> current{nullptr};
        std::atomic<int> round{0};
        std::atomic<int> done{0};
        auto worker = [&] {
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
                IVeskIoDevice* device = current.load(std::memory_order_acquire);
                if (device != nullptr) device->Release();
                done.fetch_add(1, std::memory_order_acq_rel);
            }
        };
        std::thread a(worker);
        std::thread b(worker);
        int failed = 0;
        for (int r = 1; r <= kRounds; ++r) {
            IVeskIoDevice* device = nullptr;
            if (kind.open(network.get(), thread.get(), &device) != S_OK) {
                ++failed;
            } else {
                device->AddRef();
            }
            current.store(device, std::memory_order_release);
            round.store(r, std::memory_order_release);
            while (done.load(std::memory_order_acquire) < 2 * r) std::this_thread::yield();
        }
        a.join();
        b.join();
        EXPECT_EQ(failed, 0) << "sockets that did not open";
        // The frames of closed sockets end on their threads; a socket destroyed unclosed keeps its
        // descriptor.
        EXPECT_TRUE(WaitUntil([&] { return tavrin_test::OpenDescriptors() <= before; }))
            << tavrin_test::OpenDescriptors() - before << " descriptors left open by " << kRounds
            << " sockets";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LastRelease, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
