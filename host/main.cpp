// The reference host: starts the core, lists its instances, verifies plug-ins, runs the frame-thread demo and
// the TCP echo demo, and shuts the core down again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "agent_server.h"
#include "console_session.h"
#include "demo.h"
#include "echo_demo.h"
#include "host_objects.h"
#include "listing.h"
#include "pal/stop_signals.h"
#include "resolve.h"
#include "tavrin/core.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_pair.h"
#include "thread_census.h"

namespace {

// Everything the command line can set, with the defaults that hold when an option is absent. Parse
// fills it before anything is started.
struct Options {
    std::string config;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string sysroot;
    std::string appdata;
    // Set by --config, --set, --sysroot and --appdata; while it is false, main hands Initialize a
    // null settings pointer.
    bool settingsGiven = false;
    bool list = false;
    bool demo = false;
    bool echo = false;
    bool help = false;
    bool console = false;
    bool agent = false;
    std::string resolve;  // --resolve NAME
    std::string dnsUrl;   // --dns URL
    // Not the digit typed: Parse turns 4 into 2 and 6 into 23, and RunResolve gets that code.
    uint32_t family = 2;  // --family 4|6
    host::EchoOptions echoOptions;
    std::string engine = "both";
    std::string transmit = "log4cplus";
    std::vector<std::string> names;
    std::string crash;
};

constexpr char kUsage[] =
    "usage: tavrin-host [--config FILE] [--set KEY=VALUE]... [--sysroot DIR] [--appdata DIR] [--list]\n"
    "                   [--demo] [--echo [--connections N] [--messages M] [--size BYTES]]\n"
    "                   [--engine port|apc|setting|both] [--transmit log4cplus|debug|host|warnings]\n"
    "                   [--resolve NAME [--dns URL] [--family 4|6]] [--console]\n"
    "                   [--agent] [--crash segv|overflow|abort|terminate] [--help] [NAME]...\n"
    "\n"
    "  NAME...          plug-ins to verify (load and start), e.g. com.app.telvor\n"
    "  --list           list the core's start-up instances\n"
    "  --demo           the frame-thread demo: timers and 1000 ordered messages on a frame thread\n"
    "  --echo           the TCP echo demo: \"localhost\" resolved through the default resolver, a listener "
    "that\n"
    "                   hands the accepted connections to one frame thread per processor, N clients "
    "connected\n"
    "                   through the connection-rate manager (limit 15), M messages of BYTES bytes echoed "
    "and\n"
    "                   checked byte by byte, then one summary line per engine\n"
    "  --resolve NAME   resolve NAME as a host would and print its canonical name and addresses\n"
    "  --dns URL        ask the DNS servers of URL (udp://SERVERS[:PORT] or tcp://...; SERVERS is \"*\"\n"
    "                   for the system's, one address, or [A|B|...]) instead of the default resolver\n"
    "  --family F       4 (the default) or 6: the address family asked for\n"
    "  --connections N  echo clients (default 64, 1 to 10000)\n"
    "  --messages M     echo messages in all, spread evenly over the connections, each sent after the echo\n"
    "                   of the one before on its connection (default 1000)\n"
    "  --size BYTES     bytes of each echo message (default 4096, 1 to 16777216)\n"
    "  --engine E       the demos' engine: port (completion port), apc (APC queue), both (port, then apc;\n"
    "                   the default) or setting (the mabrin_apc_val setting; frame-thread demo only)\n"
    "  --console        a console on the terminal: a prompt with the commands help, list, echo, wait N, "
    "setp,\n"
    "                   cd NAME (cd cmd runs programs) and exit; ends when the console is closed\n"
    "  --agent          a SOCKS 4, 4a and 5 proxy server through the agent plug-in, with the [agent] "
    "section\n"
    "                   of the settings as its policy (nothing allowed by default); prints \"agent socks:\n"
    "                   listening on HOST:PORT\" and serves until SIGINT or SIGTERM\n"
    "  --crash C        after start-up, crash: a write to an unmapped page (segv), endless recursion "
    "(overflow), abort or\n"
    "                   terminate; the crash handler reports it (\"crash report: kind K, tid T\"), writes\n"
    "                   <appdata>/tavrin-host.dmp and ends the process with exit status 1\n"
    "  --transmit T     where log lines go: log4cplus (prop.txt; the default), debug, host (standard\n"
    "                   output) or warnings (standard output, lines of level W and up only)\n"
    "\n"
    "exit status: 0 ok, 2 bad arguments, more echo connections than the descriptors allow or a plug-in\n"
    "that did not verify (or no terminal for --console), 3 a demo check failed, 4 a demo timed out\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

// A whole decimal number in [low, high].
bool ParseCount(const char* text, uint32_t low, uint32_t high, uint32_t* out) {
    char* end = nullptr;
    // strtoull would skip leading blanks and accept a sign, turning -1 into a huge value;
    // requiring a digit first rejects these and the empty string.
    if (text[0] < '0' || text[0] > '9') return false;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // A rest such as the x of 12x leaves end short of the terminator. A number too big for
    // strtoull comes back as its maximum, which exceeds any 32-bit high, so overflow is refused as
    // well. *out keeps its old value on failure.
    if (*end != '\0' || value < low || value > high) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Reads the arguments left to right; false means the usage text and exit status 2. An option that
// takes a value consumes the next argument whatever it looks like, so --config --list reads a file
// named --list. Repeating such an option keeps the last value, except that --set pairs add up.
bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option given last fails its own test, reaches the final else and is refused like
        // an unknown one.
        const bool hasValue = i + 1 < argc;
        if (arg == "--config" && hasValue) {
            options->config = argv[++i];
            options->settingsGiven = true;
        } else if (arg == "--set" && hasValue) {
            const std::string pair = argv[++i];
            const size_t equals = pair.find('=');
            // The first = splits the pair: a=b=c gives key a and value b=c, and a= gives an empty
            // value. A missing = or an empty key is refused.
            if (equals == std::string::npos || equals == 0) return false;
            options->pairs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
            options->settingsGiven = true;
        } else if (arg == "--sysroot" && hasValue) {
            options->sysroot = argv[++i];
            options->settingsGiven = true;
        } else if (arg == "--appdata" && hasValue) {
            options->appdata = argv[++i];
            options->settingsGiven = true;
        } else if (arg == "--list") {
            options->list = true;
        } else if (arg == "--demo") {
            options->demo = true;
        } else if (arg == "--echo") {
            options->echo = true;
        } else if (arg == "--agent") {
            options->agent = true;
        } else if (arg == "--console") {
            options->console = true;
        } else if (arg == "--resolve" && hasValue) {
            options->resolve = argv[++i];
        } else if (arg == "--dns" && hasValue) {
            options->dnsUrl = argv[++i];
        } else if (arg == "--family" && hasValue) {
            const std::string family = argv[++i];
            if (family != "4" && family != "6") return false;
            options->family = family == "4" ? 2 : 23;
        } else if (arg == "--crash" && hasValue) {
            options->crash = argv[++i];
            // Checked here because Crash does nothing for a word it does not know.
            if (options->crash != "segv" && options->crash != "overflow" && options->crash != "abort" &&
                options->crash != "terminate") {
                return false;
            }
        } else if (arg == "--help") {
            options->help = true;
        } else if (arg == "--connections" && hasValue) {
            if (!ParseCount(argv[++i], 1, 10000, &options->echoOptions.connections)) return false;
        } else if (arg == "--messages" && hasValue) {
            if (!ParseCount(argv[++i], 1, UINT32_MAX, &options->echoOptions.messages)) return false;
        } else if (arg == "--size" && hasValue) {
            if (!ParseCount(argv[++i], 1, 16u << 20, &options->echoOptions.size)) return false;
        } else if (arg == "--engine" && hasValue) {
            options->engine = argv[++i];
            if (options->engine != "port" && options->engine != "apc" && options->engine != "setting" &&
                options->engine != "both") {
                return false;
            }
        } else if (arg == "--transmit" && hasValue) {
            options->transmit = argv[++i];
            if (options->transmit != "log4cplus" && options->transmit != "debug" &&
                options->transmit != "host" && options->transmit != "warnings") {
                return false;
            }
        } else if (!arg.empty() && arg[0] != '-') {
            options->names.push_back(arg);
        } else {
            return false;
        }
    }
    // The echo demo makes its own threads of each engine: the setting is no choice there.
    if (options->resolve.empty() && (!options->dnsUrl.empty() || options->family != 2)) return false;
    return !(options->echo && options->engine == "setting");
}

// The one settings set the host passes: the file, then the pairs, then the folders.
CInterfacePtr<IKeyvalSetter> BuildSettings(const Options& options) {
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    if (!set) return set;
    // An unreadable file is reported but does not stop the start: the pairs and folders below
    // still go into the set.
    if (!options.config.empty() && !host::LoadSettingsFile(set.get(), options.config)) {
        fprintf(stderr, "tavrin-host: cannot read %s\n", options.config.c_str());
    }
    for (const auto& [key, value] : options.pairs) vesksdk::AddKeyvalString(set.get(), key, value);
    if (!options.sysroot.empty()) vesksdk::SetKeyvalString(set.get(), ";sysroot", options.sysroot);
    if (!options.appdata.empty()) vesksdk::SetKeyvalString(set.get(), ";appdata", options.appdata);
    return set;
}

// Volatile so that the compiler has to read it in each call and cannot prove that the recursion
// never ends.
volatile int g_forever = 1;
// An unmapped page, read at run time: the compiler cannot drop the write, and it is no null store, which the
// sanitized builds would stop before the signal.
int* volatile g_nowhere = reinterpret_cast<int*>(uintptr_t{16});

// The crashes of --crash; not inlined, so a backtrace names them.
[[gnu::noinline]] void CrashHere() { __atomic_store_n(g_nowhere, 1, __ATOMIC_RELAXED); }

[[gnu::noinline]] int RecurseForever(int depth) {
    // Makes each level use at least 256 bytes of stack, so an 8 MiB stack is used up in under
    // 32768 calls. Adding frame[0] once the inner call returns keeps that call from becoming a
    // tail call, which would reuse the frame.
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return g_forever != 0 ? RecurseForever(depth + 1) + frame[0] : 0;
}

// std::terminate goes through the installed terminate handler and std::abort does not, so the two
// words reach the crash reporting by different ways.
void Crash(const std::string& how) {
    if (how == "segv") CrashHere();
    if (how == "overflow") RecurseForever(0);
    if (how == "abort") std::abort();
    if (how == "terminate") std::terminate();
}

}  // namespace

// Runs the chosen actions in a fixed order, whatever their order on the command line: verify,
// list, crash, demo, echo, console, agent, resolve. From the demo on, each one runs only while
// status is still 0, so the exit status is that of the first failure. The signal blocking has to
// stay ahead of Initialize because new threads inherit the mask of the thread that makes them.
int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) return Usage();
    if (options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    // Only an echo run passes its options, since its connection count bears on how many
    // descriptors are needed.
    if (!host::RaiseDescriptorLimit(options.echo ? &options.echoOptions : nullptr)) return 2;

    // Blocked before any thread starts, so that only the wait below takes them.
    if (options.agent && !pal::BlockStopSignals()) return 1;
    // Held until Destory has returned, because the core is given this object at the start.
    CInterfacePtr<IVeskMessageEvents> hostObject(host::NewHostObject(), false);
    CInterfacePtr<IKeyvalSetter> settings;
    if (options.settingsGiven) settings = BuildSettings(options);
    Initialize(hostObject.get(), settings.get());
    // The host needs the set no longer; keeping the reference would keep the set alive past
    // Destory.
    settings = nullptr;
    InstancesManager* manager = GetInstancesManager();
    if (manager == nullptr) {
        fprintf(stderr, "tavrin-host: the core did not start\n");
        return 1;
    }
    // The host's own copy of the SDK logs through the core from here on.
    vesksdk::SetInstancesManager(manager);

    CInterfacePtr<IDataTransmit> transmit;
    if (options.transmit == "host" || options.transmit == "warnings") {
        // Attach takes over the reference that NewStdoutTransmit returns; transmit keeps it until
        // the logs have been detached below.
        transmit.Attach(host::NewStdoutTransmit(options.transmit == "warnings"));
        vesksdk::SetLogsTransmit(transmit.get());
    } else if (options.transmit == "debug") {
        // 1 is a marker for debug output and no object, so it must not go into transmit, whose
        // release would call through it.
        vesksdk::SetLogsTransmit(reinterpret_cast<IUnknown*>(1));
    }

    int status = 0;
    for (const auto& name : options.names) {
        const HRESULT hr = manager->Verify(vesksdk::MakeStringPair(name));
        printf("verify %s: %d\n", name.c_str(), static_cast<int>(hr));
        // The remaining names are still verified. Status 2 then skips the demos and later actions,
        // but not the listing or the crash.
        if (hr != 0) status = 2;
    }
    // Needed before Crash: a process ended by a signal does not write out what stdio still
    // buffers.
    fflush(stdout);
    if (options.list) host::PrintListing(manager, options.names);
    if (!options.crash.empty()) Crash(options.crash);
    if (options.demo && status == 0) {
        for (const char* engine : {"port", "apc", "setting"}) {
            // both stands for port and apc alone: the setting engine runs only when asked for by
            // name.
            const bool chosen =
                options.engine == engine || (options.engine == "both" && std::strcmp(engine, "setting") != 0);
            if (!chosen) continue;
            const int result = host::RunDemo(manager, engine);
            if (result != 0) {
                status = result;
                break;
            }
        }
    }
    if (options.echo && status == 0) {
        for (const char* engine : {"port", "apc"}) {
            // setting cannot get here, as Parse refuses it together with --echo.
            if (options.engine != engine && options.engine != "both") continue;
            status = host::RunEcho(manager, engine, options.echoOptions);
            if (status != 0) break;
        }
    }
    if (options.console && status == 0) status = host::RunConsole(manager);
    if (options.agent && status == 0) {
        // Declared in this block so that its reference is gone before Destory.
        CInterfacePtr<IKeyvalSetter> sysargv;
        manager->GetInstance(vesksdk::MakeStringPair("sysargv"), IID_IKeyvalSetter,
                             reinterpret_cast<void**>(sysargv.put()));
        status = host::RunAgent(manager, sysargv.get());
    }
    if (!options.resolve.empty() && status == 0)
        status = host::RunResolve(manager, options.resolve, options.dnsUrl, options.family);
    // Asked after Destory: by then every plug-in object must have gone too, not only the host's.
    CInterfacePtr<IVeskMessageObject> leaker(vesksdk::GetObjectsLeaker());

    // The host's copy of the SDK is cut off from the core before the core goes down, so nothing
    // the host does afterwards logs through a core that is gone. The transmit is released only
    // once it is no longer set.
    vesksdk::SetLogsTransmit(nullptr);
    vesksdk::SetInstancesManager(nullptr);
    transmit = nullptr;
    const HRESULT destoryed = Destory();
    hostObject = nullptr;
    printf("Destory: %d\n", static_cast<int>(destoryed));
    if (options.echo || !options.resolve.empty()) {
        // The report runs in any case; its result becomes the exit status only if nothing failed
        // earlier, so a look-up that ended with 4 keeps its 4.
        if (const int live = host::ReportLiveObjects(leaker.get()); status == 0) status = live;
        leaker = nullptr;
        // Counted after Destory, when the framework's threads are expected to have ended: one left
        // turns a status of 0 into 3.
        const std::vector<std::string> left = host::FrameworkThreadsLeft();
        printf("threads left: %zu\n", left.size());
        for (const auto& name : left) printf("  %s\n", name.c_str());
        if (!left.empty() && status == 0) status = 3;
    }
    return status;
}
