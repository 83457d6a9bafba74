// The reference host: starts the core, lists its instances, verifies plug-ins, runs the frame-thread demo and
// shuts the core down again.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "demo.h"
#include "host_objects.h"
#include "listing.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_pair.h"

extern "C" {
HRESULT Initialize(IVeskMessageEvents* host, IKeyvalSetter* settings);
InstancesManager* GetInstancesManager();
HRESULT Destory();
}

namespace {

struct Options {
    std::string config;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string sysroot;
    std::string appdata;
    bool settingsGiven = false;
    bool list = false;
    bool demo = false;
    std::string engine = "both";
    std::string transmit = "log4cplus";
    std::vector<std::string> names;
};

int Usage() {
    fprintf(
        stderr,
        "usage: tavrin-host [--config FILE] [--set KEY=VALUE]... [--sysroot DIR] [--appdata DIR] [--list]\n"
        "                   [--demo] [--engine port|apc|setting|both] [--transmit log4cplus|debug|host]\n"
        "                   [NAME]...\n");
    return 64;
}

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--config" && hasValue) {
            options->config = argv[++i];
            options->settingsGiven = true;
        } else if (arg == "--set" && hasValue) {
            const std::string pair = argv[++i];
            const size_t equals = pair.find('=');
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
        } else if (arg == "--engine" && hasValue) {
            options->engine = argv[++i];
            if (options->engine != "port" && options->engine != "apc" && options->engine != "setting" &&
                options->engine != "both") {
                return false;
            }
        } else if (arg == "--transmit" && hasValue) {
            options->transmit = argv[++i];
            if (options->transmit != "log4cplus" && options->transmit != "debug" &&
                options->transmit != "host") {
                return false;
            }
        } else if (!arg.empty() && arg[0] != '-') {
            options->names.push_back(arg);
        } else {
            return false;
        }
    }
    return true;
}

// The one settings set the host passes: the file, then the pairs, then the folders.
CInterfacePtr<IKeyvalSetter> BuildSettings(const Options& options) {
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    if (!set) return set;
    if (!options.config.empty() && !host::LoadSettingsFile(set.get(), options.config)) {
        fprintf(stderr, "tavrin-host: cannot read %s\n", options.config.c_str());
    }
    for (const auto& [key, value] : options.pairs) vesksdk::AddKeyvalString(set.get(), key, value);
    if (!options.sysroot.empty()) vesksdk::SetKeyvalString(set.get(), ";sysroot", options.sysroot);
    if (!options.appdata.empty()) vesksdk::SetKeyvalString(set.get(), ";appdata", options.appdata);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) return Usage();

    CInterfacePtr<IVeskMessageEvents> hostObject(host::NewHostObject(), false);
    CInterfacePtr<IKeyvalSetter> settings;
    if (options.settingsGiven) settings = BuildSettings(options);
    Initialize(hostObject.get(), settings.get());
    settings = nullptr;
    InstancesManager* manager = GetInstancesManager();
    if (manager == nullptr) {
        fprintf(stderr, "tavrin-host: the core did not start\n");
        return 1;
    }
    // The host's own copy of the SDK logs through the core from here on.
    vesksdk::SetInstancesManager(manager);

    CInterfacePtr<IDataTransmit> transmit;
    if (options.transmit == "host") {
        transmit.Attach(host::NewStdoutTransmit());
        vesksdk::SetLogsTransmit(transmit.get());
    } else if (options.transmit == "debug") {
        vesksdk::SetLogsTransmit(reinterpret_cast<IUnknown*>(1));
    }

    int status = 0;
    for (const auto& name : options.names) {
        const HRESULT hr = manager->Verify(vesksdk::MakeStringPair(name));
        printf("verify %s: %d\n", name.c_str(), static_cast<int>(hr));
        if (hr != 0) status = 2;
    }
    fflush(stdout);
    if (options.list) host::PrintListing(manager, options.names);
    if (options.demo && status == 0) {
        for (const char* engine : {"port", "apc", "setting"}) {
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

    vesksdk::SetLogsTransmit(nullptr);
    vesksdk::SetInstancesManager(nullptr);
    transmit = nullptr;
    const HRESULT destoryed = Destory();
    hostObject = nullptr;
    printf("Destory: %d\n", static_cast<int>(destoryed));
    return status;
}
