// The saved settings file read by another INI reader (Debian's crudini).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavrin/sdk/setting.h"
#include "tavrin/sdk/string_pair.h"

namespace {

using namespace vesksdk;
namespace fs = std::filesystem;

// Runs crudini through the shell and returns what it prints, less one final newline. A non-zero
// exit gives "<failed>", so a missing key cannot pass for an empty value. The path is in single
// quotes but section and name are not, so they must be plain shell words.
std::string Crudini(const std::string& path, const char* section, const char* name) {
    const std::string command = "crudini --get '" + path + "' " + section + " " + name + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        if (pclose(pipe) != 0) return "<failed>";
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(SettingsInterop, CrudiniReadsTheSavedFile) {
    std::string pattern = (fs::temp_directory_path() / "interop.XXXXXX").string();
    // mkdtemp writes the real name over the XXXXXX in place, so the folder name is copied after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string folder = pattern;
    const std::string path = folder + "/config.ini";
    std::ofstream(path, std::ios::binary) << "\r\n[global]\r\n;sysroot=/opt/x\r\n[net]\r\niaf = 6\r\n";

    CSetting setting(&folder);
    ASSERT_EQ(setting.SetInner(nullptr), S_OK);
    setting.Set(MakeStringPair("a"), 1, MakeValuePair("1"));
    // The part before the underscore names the section: net_iaf must replace the 6 already stored
    // under [net].
    setting.Set(MakeStringPair("net_iaf"), 1, MakeValuePair("2"));
    setting.Set(MakeStringPair("dns_url"), 1, MakeValuePair("https://resolver/dns-query?x=1"));
    ASSERT_EQ(setting.Save(path), S_OK);

    EXPECT_EQ(Crudini(path, "global", "a"), "1");
    EXPECT_EQ(Crudini(path, "net", "iaf"), "2");
    EXPECT_EQ(Crudini(path, "dns", "url"), "https://resolver/dns-query?x=1");
    fs::remove_all(folder);
}

}  // namespace
