// The name resolver as a host reaches it: operations committed on a frame thread, answers from the hosts
// zone and from the stand-in DNS plug-in, completions delivered back to the frame's sink.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "hosts_file.h"
#include "pal/iphlpapi.h"
#include "resolver_test_support.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/wire_values.h"

namespace {

using namespace telvor_test;

// Gives these tests their own suite name; the set-up is all in ResolverHost.
class Resolver : public ResolverHost {};

// Answers every first try at once, from inside Commit.
HRESULT AnswerInside(IUnknown* entry, uint32_t trys, IVeskMessageEvents* sink, std::atomic<int>* commits) {
    // Counts every try, not just the first, so a check for exactly one more also shows that no
    // second try was made.
    commits->fetch_add(1);
    // With ttl 0 the answer stays out of the zone, and each accepted name has to reach the
    // plug-in.
    if (trys == 0) Answer(sink, entry, 0, {"10.9.8.7"}, 0);
    return 0;
}

// A refused name is no error of Commit, which still returns 0: the refusal arrives as a completion
// like an answer does.
TEST_F(Resolver, NamesAreNormalisedAndInvalidOnesNeverLookedUp) {
    auto resolver = StartResolver("dns");
    ASSERT_TRUE(resolver);
    std::atomic<int> commits{0};
    Hook([&](IUnknown* entry, uint32_t trys, IVeskMessageEvents* events) {
        return AnswerInside(entry, trys, events, &commits);
    });
    struct Row {
        std::string host, looked;  // the host as asked, as looked up ("" when refused)
    };
    // Three labels of 63 characters, the longest DNS allows, with their dots make 3 x 64 = 192.
    const std::string labels =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
    // 192 + 61 = 253, the longest name that is accepted; the closing dot is kept and not counted.
    const std::string fits = labels + std::string(61, 'd') + ".";  // 253 characters besides the last dot
    const std::string longName = labels + std::string(62, 'd');    // 254
    // One character over the label limit, in a name that is otherwise short enough.
    const std::string longLabel = std::string(64, 'b') + ".example";
    // The accepted rows show the rules one by one: letters become lower case, empty labels go,
    // hyphens at the ends are cut, a single closing dot stays. In the refused rows a character, a
    // suffix or a length rules the name out.
    const std::vector<Row> rows = {
        {"WWW.Example.COM", "www.example.com"},
        {"a..b", "a.b"},
        {"-a-", "a"},
        {".x.y.", "x.y."},
        {fits, fits},
        {"a_b", ""},
        {"::1", ""},
        {"x.onion", ""},
        {"caf\xc3\xa9", ""},
        {longName, ""},
        {longLabel, ""},
    };
    for (const Row& row : rows) {
        auto op = Op(row.host);
        // The counter runs on over all rows, so each row is judged by its difference.
        const int before = commits.load();
        Commit(resolver.get(), op.get());
        // ASSERT rather than EXPECT, because front() on an empty list below would be undefined.
        ASSERT_TRUE(sink->WaitCount(op.get(), 1)) << row.host;
        const Completion done = sink->Of(op.get()).front();
        tagSTRING host{};
        // Read after the completion, when the rewritten host is in place.
        op->GetHost(&host);
        if (row.looked.empty()) {
            EXPECT_EQ(done.error, static_cast<uint32_t>(VESK_E_NONAME)) << row.host;
            EXPECT_EQ(commits.load(), before) << "no traffic for " << row.host;
        } else {
            EXPECT_EQ(done.error, 0u) << row.host;
            EXPECT_EQ(done.name, row.looked);
            EXPECT_EQ(done.addresses, std::vector<std::string>{"10.9.8.7"});
            EXPECT_EQ(std::string(host.text, host.length), row.looked) << "the operation's host is rewritten";
            EXPECT_EQ(commits.load(), before + 1) << row.host;
        }
    }
    // Neither the refused nor the answered names leave a pending look-up behind.
    EXPECT_EQ(resolver->PendingCount(), 0u);
}

TEST_F(Resolver, ZoneHitsGiveTheCanonicalNameAndHandAddressesOutInTurn) {
    StartNetwork();
    // The first name on the line is the canonical one and is stored in lower case, so asking for
    // the alias "beta" gives "alpha". The text after # adds no names.
    const std::string path = WriteHosts("10.0.0.1 Alpha beta # a comment\n");
    const tagSTRING file = Str(path);
    auto resolver = MakeResolver("", &file);
    auto op = Op("beta");
    Commit(resolver.get(), op.get());
    ASSERT_TRUE(sink->WaitCount(op.get(), 1));
    Completion done = sink->Of(op.get()).front();
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.name, "alpha");
    EXPECT_EQ(done.addresses, std::vector<std::string>{"10.0.0.1"});

    // Companions: no plug-in, and the zone, where fixed entries are added directly.
    CInterfacePtr<IVeskDnsResolver> plugin;
    // 1 means that the resolver is there but holds no such companion; an index it does not know,
    // such as 2 below, gives E_NOTIMPL.
    EXPECT_EQ(resolver->Get(HOLDER_RESOLVER_PLUGIN, 0, IID_IVeskDnsResolver,
                            reinterpret_cast<void**>(plugin.put())),
              1);
    CInterfacePtr<IDnsHostZone> zone;
    ASSERT_EQ(resolver->Get(HOLDER_RESOLVER_ZONE, 0, IID_IDnsHostZone, reinterpret_cast<void**>(zone.put())),
              0);
    EXPECT_EQ(resolver->Get(2, 0, IID_IUnknown, reinterpret_cast<void**>(plugin.put())), E_NOTIMPL);
    const tagSTRING three[] = {Str("10.1.0.1"), Str("10.1.0.2"), Str("10.1.0.3")};
    // Entered under the plain lower-case name; the look-ups below ask for "MULTI" and hit it
    // because Commit normalises first.
    ASSERT_EQ(zone->Add(Str("multi"), 0, Str("canon"), three, 3, 0), 0);
    // Each look-up returns the full list but starts one address further on: 1 2 3, then 2 3 1.
    const std::vector<std::vector<std::string>> turns = {{"10.1.0.1", "10.1.0.2", "10.1.0.3"},
                                                         {"10.1.0.2", "10.1.0.3", "10.1.0.1"}};
    for (const auto& expected : turns) {
        auto next = Op("MULTI");
        Commit(resolver.get(), next.get());
        ASSERT_TRUE(sink->WaitCount(next.get(), 1));
        done = sink->Of(next.get()).front();
        EXPECT_EQ(done.name, "canon");
        EXPECT_EQ(done.addresses, expected);
    }
    // An IPv6 look-up reads the IPv6 table only.
    auto v6 = Op("localhost", 23);
    Commit(resolver.get(), v6.get());
    ASSERT_TRUE(sink->WaitCount(v6.get(), 1));
    EXPECT_EQ(sink->Of(v6.get()).front().addresses, std::vector<std::string>{"::1"});
}

TEST_F(Resolver, JoinedWaitersGetOneAnswerEachThatTheZoneKeepsForItsTtl) {
    auto resolver = StartResolver("dns", true);
    ASSERT_TRUE(resolver);
    std::mutex lock;
    // Owning pointers keep the entry alive after the hook returns, so the test can answer it later
    // from its own thread.
    std::vector<CInterfacePtr<IUnknown>> asked;
    // Leaves the look-up unanswered; with the manual clock standing still it stays pending for as
    // long as the test needs.
    Hook([&](IUnknown* entry, uint32_t trys, IVeskMessageEvents*) {
        std::scoped_lock guard(lock);
        if (trys == 0) asked.emplace_back(entry);
        return 0;
    });
    auto first = Op("joined.test");
    auto second = Op("joined.test");
    Commit(resolver.get(), first.get());
    Commit(resolver.get(), second.get());
    Commit(resolver.get(), second.get());  // asks twice, held once
    CInterfacePtr<IUnknown> entry;
    {
        // The lock must be free again before the last Commit of this test, which calls the hook on
        // this same thread; std::mutex cannot be locked twice.
        std::scoped_lock guard(lock);
        ASSERT_EQ(asked.size(), 1u) << "one look-up for both";
        entry = asked.front();
    }
    tagSTRING name{};
    uint32_t family = 0;
    uint16_t id = 0;
    CInterfaceQIPtr<IDnsHostInfo> info(entry.get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetHost(&name, &family, &id), 0);
    EXPECT_EQ(std::string(name.text, name.length), "joined.test");
    // The entry carries the family as 2 for IPv4, the value Commit also takes.
    EXPECT_EQ(family, 2u);
    EXPECT_NE(id, 0);
    // Returns 0 when the name changes and 1 when it is already the one given. The new name is what
    // the waiters and the zone get to see.
    EXPECT_EQ(info->SetHost(Str("canonical.test")), 0);
    EXPECT_EQ(info->SetHost(Str("canonical.test")), 1);

    // Sent from the test's thread straight to the resolver's sink, the way a plug-in answers after
    // its Commit has returned.
    ASSERT_EQ(Answer(resolver->Events(), entry.get(), 0, {"10.2.0.1", "10.2.0.2"}, 30), 0);
    ASSERT_TRUE(sink->WaitCount(first.get(), 1));
    ASSERT_TRUE(sink->WaitCount(second.get(), 1));
    // Cast to IUnknown because completions are matched by that pointer.
    for (IUnknown* op : {static_cast<IUnknown*>(first.get()), static_cast<IUnknown*>(second.get())}) {
        const auto mine = sink->Of(op);
        // Exactly one, also for the operation that was committed twice.
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].error, 0u);
        EXPECT_EQ(mine[0].name, "canonical.test");
        EXPECT_EQ(mine[0].addresses, (std::vector<std::string>{"10.2.0.1", "10.2.0.2"}));
    }
    // A late second answer for the same entry is stale.
    EXPECT_EQ(Answer(resolver->Events(), entry.get(), 0, {"10.2.0.9"}, 30), 1);

    // Within its 30 s the answer comes from the zone; after them it is asked for again.
    ManualClock::now += 29'000;
    auto cached = Op("joined.test");
    Commit(resolver.get(), cached.get());
    ASSERT_TRUE(sink->WaitCount(cached.get(), 1));
    EXPECT_EQ(sink->Of(cached.get()).front().name, "canonical.test");
    ManualClock::now += 1'000;
    auto expired = Op("joined.test");
    // Nobody answers this look-up: being asked a second time is all that is checked.
    Commit(resolver.get(), expired.get());
    std::scoped_lock guard(lock);
    EXPECT_EQ(asked.size(), 2u);
}

// The plug-in's answer comes back on another thread while the host is still committing the name: every
// later look-up joins the pending one or finds the answer in the zone, so no name is asked twice.
TEST_F(Resolver, LookUpsCommittedWhileTheAnswerArrivesNeverAskAgain) {
    auto resolver = StartResolver("dns");
    ASSERT_TRUE(resolver);
    std::mutex lock;
    std::map<std::string, int> asked;
    std::vector<std::thread> answering;
    Hook([&](IUnknown* entry, uint32_t, IVeskMessageEvents* events) {
        CInterfaceQIPtr<IDnsHostInfo> info(entry);
        tagSTRING name{};
        uint32_t family = 0;
        if (!info || info->GetHost(&name, &family, nullptr) != 0) return E_INVALIDARG;
        // Guards both the map and the thread list.
        std::scoped_lock guard(lock);
        // Only the first asking is answered. A repeated one is counted, which is what the last
        // check looks for.
        if (++asked[std::string(name.text, name.length)] == 1) {
            // The thread goes on after the hook has returned, so it holds references of its own to
            // the entry and the sink.
            answering.emplace_back(
                [held = CInterfacePtr<IUnknown>(entry), sink = CInterfacePtr<IVeskMessageEvents>(events)] {
                    Answer(sink.get(), held.get(), 0, {"10.3.0.1"}, 60);
                });
        }
        return 0;
    });
    // 20 names with 300 look-ups each make 6000 operations: the early ones of a name are likely to
    // join, the later ones to find the zone filled.
    constexpr int kRounds = 20;
    constexpr int kWaiters = 300;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> ops;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "round" + std::to_string(round) + ".test";
        for (int i = 0; i < kWaiters; ++i) {
            ops.push_back(Op(name));
            Commit(resolver.get(), ops.back().get());
        }
    }
    // Waits for each operation, so one lost between the pending look-up and the zone would show
    // here.
    for (auto& op : ops) ASSERT_TRUE(sink->WaitCount(op.get(), 1));
    std::scoped_lock guard(lock);
    for (auto& t : answering) t.join();
    EXPECT_EQ(asked.size(), static_cast<size_t>(kRounds));
    // The size check finds a name that was not asked at all, this one a name asked more than once.
    for (const auto& [name, times] : asked) EXPECT_EQ(times, 1) << name << " was asked again";
}

TEST_F(Resolver, AnswersWithTtlZeroAreNotKeptAndFailuresAreRememberedFiveSeconds) {
    auto resolver = StartResolver("dns", true);
    ASSERT_TRUE(resolver);
    std::atomic<int> commits{0};
    // Read by the hook at each first try, so the test switches between failure and success without
    // setting a new hook.
    std::atomic<uint32_t> error{0};
    Hook([&](IUnknown* entry, uint32_t trys, IVeskMessageEvents* events) {
        commits.fetch_add(1);
        if (trys == 0)
            Answer(events, entry, error.load(),
                   error.load() == 0 ? std::vector<std::string>{"10.3.0.1"} : std::vector<std::string>{}, 0);
        return 0;
    });
    // The counter equals the round number only if both look-ups went to the plug-in.
    for (int round = 1; round <= 2; ++round) {
        auto op = Op("zero.test");
        Commit(resolver.get(), op.get());
        ASSERT_TRUE(sink->WaitCount(op.get(), 1));
        EXPECT_EQ(sink->Of(op.get()).front().addresses, std::vector<std::string>{"10.3.0.1"});
        EXPECT_EQ(commits.load(), round) << "a ttl-0 answer is never served from the zone";
    }

    error = 3;  // a DNS name error
    auto failed = Op("gone.test");
    Commit(resolver.get(), failed.get());
    ASSERT_TRUE(sink->WaitCount(failed.get(), 1));
    // The first failure passes on the plug-in's own error; the remembered one below is reported as
    // VESK_E_NONAME.
    EXPECT_EQ(sink->Of(failed.get()).front().error, 3u);
    const int asked = commits.load();
    // The failure came with ttl 0 and is remembered all the same: its 5 s do not depend on the
    // ttl. It still holds at 4999 ms and is gone at 5000.
    ManualClock::now += 4'999;
    auto remembered = Op("gone.test");
    Commit(resolver.get(), remembered.get());
    ASSERT_TRUE(sink->WaitCount(remembered.get(), 1));
    EXPECT_EQ(sink->Of(remembered.get()).front().error, static_cast<uint32_t>(VESK_E_NONAME));
    EXPECT_EQ(commits.load(), asked);
    ManualClock::now += 1;
    error = 0;
    auto again = Op("gone.test");
    Commit(resolver.get(), again.get());
    ASSERT_TRUE(sink->WaitCount(again.get(), 1));
    EXPECT_EQ(sink->Of(again.get()).front().error, 0u);
    EXPECT_EQ(commits.load(), asked + 1);
}

TEST_F(Resolver, QueryIdsAreRandomNonzeroAndUniqueWhilePending) {
    auto resolver = StartResolver("dns", true);  // frozen: nothing times out
    ASSERT_TRUE(resolver);
    // Needs no lock: the hook runs inside Transmit on this thread, and the frozen clock brings no
    // later tries from another.
    std::vector<uint16_t> ids;
    Hook([&](IUnknown* entry, uint32_t, IVeskMessageEvents*) {
        uint16_t id = 0;
        CInterfaceQIPtr<IDnsHostInfo>(entry)->GetHost(nullptr, nullptr, &id);
        ids.push_back(id);
        return 0;
    });
    // One operation without a host serves for all look-ups, as Transmit is given the name itself.
    auto op = Op("");
    // Large enough to expose ids that are drawn without a check: 10 000 random picks from 65 535
    // values would give about 760 equal pairs.
    constexpr int kCount = 10000;
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "n" + std::to_string(i) + ".test";
        // Alternates IPv4 and IPv6, 5000 look-ups each, so that a separate id space per family
        // would show up as duplicates.
        ASSERT_EQ(resolver->Transmit(op.get(), name.c_str(), i % 2 == 0 ? 2 : 23), 0);
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size())
        << "both families share one id space";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 0);
    int sequential = 0;
    // The cast makes 65535 + 1 wrap to 0 as a 16-bit counter would. A counter would score 9999
    // here and random ids less than one on average, so 50 is far from both.
    for (size_t i = 1; i < ids.size(); ++i) sequential += ids[i] == static_cast<uint16_t>(ids[i - 1] + 1);
    EXPECT_LT(sequential, 50);
    EXPECT_EQ(resolver->PendingCount(), static_cast<size_t>(kCount));
}

TEST_F(Resolver, TransmitResolvesTheGivenNameAsItIs) {
    auto resolver = StartResolver("");
    ASSERT_TRUE(resolver);
    // Transmit leaves the stamp to its caller.
    auto stamped = [&](const std::string& host) {
        auto op = Op(host);
        // The sink records MSG_IOCOMPLETE only, so without this stamp the waits below would run
        // out.
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, 19);
        return op;
    };
    auto op = stamped("");
    // The refusal leaves the operation usable: the same one is sent with a name below.
    EXPECT_EQ(resolver->Transmit(op.get(), nullptr, 2), E_INVALIDARG) << "no name and no host";
    EXPECT_EQ(resolver->Transmit(nullptr, "localhost", 2), E_INVALIDARG);
    EXPECT_EQ(resolver->Commit(nullptr, 2), E_INVALIDARG);
    // The name and family given here count; the operation itself has no host.
    ASSERT_EQ(resolver->Transmit(op.get(), "localhost", 23), 0);
    ASSERT_TRUE(sink->WaitCount(op.get(), 1));
    EXPECT_EQ(sink->Of(op.get()).front().addresses, std::vector<std::string>{"::1"});
    auto named = stamped("LocalHost");
    // Without a name Transmit takes the operation's host as it was set, capitals included. Only
    // the arrival of a completion is checked, since the result depends on the machine.
    ASSERT_EQ(resolver->Transmit(named.get(), nullptr, 2), 0);
    ASSERT_TRUE(sink->WaitCount(named.get(), 1)) << "not normalised: a miss that goes on to the system";
}

TEST_F(Resolver, HostsFileEditsAreSeenEvenTwiceInOneSecond) {
    StartNetwork();
    const std::string path = WriteHosts("10.4.0.1 edited\n");
    const tagSTRING file = Str(path);
    auto resolver = MakeResolver("", &file);
    // Returns the first address, or an empty string when the look-up failed or timed out, so the
    // loop below can simply try again.
    auto lookup = [&] {
        auto op = Op("edited");
        Commit(resolver.get(), op.get());
        EXPECT_TRUE(sink->WaitCount(op.get(), 1));
        const auto mine = sink->Of(op.get());
        return mine.empty() || mine.front().addresses.empty() ? std::string()
                                                              : mine.front().addresses.front();
    };
    EXPECT_EQ(lookup(), "10.4.0.1");
    // All three versions of the file have the same length, so its size cannot give an edit away;
    // the stamp has to.
    for (const char* next : {"10.4.0.2", "10.4.0.3"}) {
        WriteHosts(std::string(next) + " edited\n");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string seen;
        // Asks again until the edit shows. The last address seen is kept for the failure message.
        while ((seen = lookup()) != next && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(seen, next);
    }
}

// No family is set in the network's settings, so the default applies: family 2 appears as af=0 in
// the URL, while 23 gives af=1 in the test with telvor_net_iaf.
TEST_F(Resolver, DefaultFamilyTwoAsksTheDnsPluginForIpv4) {
    StageDns();
    StartNetwork();
    CInterfacePtr<IVeskDnsResolver> resolver;
    ASSERT_EQ(net->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(resolver.put())),
              0);
    std::string param2;
    EXPECT_EQ(DnsMade(&param2), 1);
    EXPECT_EQ(param2, "udp://*:53/?af=0");
}

TEST_F(Resolver, TheBuiltDnsPluginIsLoadedAndRefusedAndTheZoneStillAnswers) {
    // The plug-in reads the system's servers: from a file that names none.
    pal::SetResolverConfigPath((root / "no-resolv.conf").string().c_str());
    // The real plug-in goes to the place from which the program loads its modules, before the
    // network starts.
    const auto to = root / "sysroot/program/dns.so";
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(TAVRIN_DNS_PLUGIN, to, std::filesystem::copy_options::overwrite_existing);
    StartNetwork();
    CInterfacePtr<IVeskDnsResolver> standard;
    ASSERT_EQ(net->Get(8, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(standard.put())), 0);
    const std::string path = WriteHosts("10.0.0.1 alpha\n");
    const tagSTRING file = Str(path);
    auto resolver = MakeResolver("dns", &file);
    ASSERT_TRUE(resolver);
    CInterfacePtr<IVeskDnsResolver> plugin;
    // The resolver was asked for "dns" but holds no plug-in; it was made all the same, and the
    // zone look-up below works.
    EXPECT_EQ(resolver->Get(0, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(plugin.put())), 1);
    auto op = Op("alpha");
    Commit(resolver.get(), op.get());
    ASSERT_TRUE(sink->WaitCount(op.get(), 1));
    EXPECT_EQ(sink->Of(op.get()).front().addresses, std::vector<std::string>{"10.0.0.1"});
    // The path applies to the whole process, so it is put back for the tests that follow.
    pal::SetResolverConfigPath(nullptr);
}

TEST_F(Resolver, ADestroyedResolverTakesNoFurtherMessage) {
    auto resolver = StartResolver("");
    ASSERT_TRUE(resolver);
    // What the pool's timer and the system step keep: the resolver's sink.
    CInterfacePtr<IVeskMessageEvents> events(resolver->Events());
    EXPECT_EQ(events->OnMessage(MSG_TIMER, 0, 1000, nullptr), 0);
    // Assigning an empty pointer drops the test's reference, and the resolver goes with it.
    resolver = CInterfacePtr<telvor::CVeskDnsResolver>();
    EXPECT_EQ(events->OnMessage(MSG_TIMER, 0, 1000, nullptr), E_NOTIMPL) << "the pool's timer lets go";
    // An answer that comes too late is turned away in the same manner as the timer.
    EXPECT_EQ(events->OnMessage(MSG_STATE, 0, 0, nullptr), E_NOTIMPL);
}

TEST_F(Resolver, FactoryWithoutPluginAndHostsPaths) {
    StartNetwork();
    const tagSTRING none = Str("");
    // No owner, an owner whose module is not staged, and one that is no module name: each gives a
    // working resolver without a plug-in.
    for (const char* owner : {"", "dns", "../x"}) {
        auto resolver = MakeResolver(owner, &none);
        ASSERT_TRUE(resolver) << owner;
        CInterfacePtr<IVeskDnsResolver> plugin;
        EXPECT_EQ(resolver->Get(HOLDER_RESOLVER_PLUGIN, 0, IID_IVeskDnsResolver,
                                reinterpret_cast<void**>(plugin.put())),
                  1)
            << owner;
    }
    // Only "../x" is refused for its form, hence one warning for the three owners.
    EXPECT_EQ(log->Count("owner is no module name: ../x", " W "), 1u);
    EXPECT_EQ(net->CreateVeskDnsResolver(Str(""), nullptr, Str(""), nullptr, nullptr), E_INVALIDARG);

    // An empty path: the four defaults only. Null: the system's file.
    auto defaults = MakeResolver("", &none);
    CInterfacePtr<IDnsHostZone> zone;
    ASSERT_EQ(defaults->Get(HOLDER_RESOLVER_ZONE, 0, IID_IDnsHostZone, reinterpret_cast<void**>(zone.put())),
              0);
    // Two names in two tables make the four defaults.
    for (const char* name : {"localhost", "localhost.localdomain"}) {
        for (uint32_t index : {0u, 1u}) {
            CInterfacePtr<IStringsStack> stack;
            EXPECT_EQ(zone->Lookup(Str(name), index, stack.put()), 0) << name << index;
        }
    }
    // The expected entries come from the same reader and the same file, so the test holds whatever
    // the machine's hosts file contains.
    const telvor::HostTables system = telvor::ReadHostsFile(telvor::kSystemHostsPath);
    auto fromSystem = MakeResolver("", nullptr);
    ASSERT_EQ(
        fromSystem->Get(HOLDER_RESOLVER_ZONE, 0, IID_IDnsHostZone, reinterpret_cast<void**>(zone.put())), 0);
    for (uint32_t index : {0u, 1u}) {
        for (const auto& [name, entry] : system.byIndex[index]) {
            CInterfacePtr<IStringsStack> stack;
            EXPECT_EQ(zone->Lookup(Str(name), index, stack.put()), 0) << name;
        }
    }
}

TEST_F(Resolver, DefaultResolverIsMadeOnceWithTheDnsUrlOfTheDefaultFamily) {
    StageDns();
    // The setting makes family 23 the default, which the plug-in's URL shows as af=1.
    StartNetwork({{"telvor_net_iaf", "23"}});
    std::vector<CInterfacePtr<IVeskDnsResolver>> got(8);
    std::vector<std::thread> threads;
    // Each thread writes to its own slot, so the list needs no lock; the eight calls race to make
    // the one default resolver.
    for (auto& slot : got) {
        threads.emplace_back([&] {
            net->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(slot.put()));
        });
    }
    for (auto& t : threads) t.join();
    for (auto& slot : got) EXPECT_EQ(slot.get(), got.front().get());
    // Needed besides the comparison above, which eight null pointers would pass too.
    ASSERT_TRUE(got.front());
    std::string param2;
    EXPECT_EQ(DnsMade(&param2), 1);
    EXPECT_EQ(param2, "udp://*:53/?af=1");
    CInterfaceQIPtr<IObjectHolder> holder(got.front().get());
    CInterfacePtr<IVeskDnsResolver> plugin;
    EXPECT_EQ(
        holder->Get(HOLDER_RESOLVER_PLUGIN, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(plugin.put())),
        0);

    // Replaced by Set; after Shutdown nothing is made.
    const tagSTRING none = Str("");
    auto other = MakeResolver("", &none);
    ASSERT_EQ(net->Set(HOLDER_RESOLVER, 0, static_cast<IVeskDnsResolver*>(other.get())), 0);
    CInterfacePtr<IVeskDnsResolver> now;
    ASSERT_EQ(net->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(now.put())), 0);
    // Both sides are compared as the same interface, because an object's interfaces may have
    // different addresses.
    EXPECT_EQ(now.get(), static_cast<IVeskDnsResolver*>(other.get()));
    net->Shutdown();
    EXPECT_EQ(net->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(now.put())), 1);
    // Still one: neither Set nor the Get after Shutdown has made another plug-in.
    EXPECT_EQ(DnsMade(), 1);
}

}  // namespace
