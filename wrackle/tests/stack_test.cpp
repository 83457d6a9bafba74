// The crash handler's services in a host process: DumpStack of a known call chain and Write's checks.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pal/exceptions.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/wrackle.h"
#include "tavrin_test/host_core.h"

namespace {

namespace fs = std::filesystem;
using tavrin_test::CCaptureTransmit;
using tavrin_test::CHostSink;
using tavrin_test::Make;
using tavrin_test::Str;

// One stack frame as the tests keep it. CFrames copies the values and the text out of the message,
// so they can be inspected after the walk has ended. In a module without symbols, line is 0 and
// displacement is -1.
struct Frame {
    uint32_t index;
    int32_t displacement;
    uint64_t module;
    uint64_t address;
    uint32_t line;
    std::string text;
};

// Keeps each frame record and the closing count.
class CFrames final
    : public vesksdk::CComObject<CFrames, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // One message arrives per frame, with the index in lparam1 and the address of a tagSTRING in
    // lparam2. A message with lparam2 of zero closes the walk and carries the number of frames in
    // lparam1.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message != MSG_STATE) return E_NOTIMPL;
        if (lparam2 == 0) {
            closed = true;
            count = lparam1;
            return S_OK;
        }
        const auto* text = reinterpret_cast<const tagSTRING*>(lparam2);
        StackFrameRecord record;
        // The record lies at the front of the string's bytes. It is copied out because a character
        // buffer gives no promise of the alignment the record needs.
        std::memcpy(&record, text->text, sizeof record);
        // The readable text follows the record from textOffset to the end of the string. With a
        // length of 60 and a textOffset of 40, it is the last 20 bytes.
        frames.push_back({static_cast<uint32_t>(lparam1), record.displacement, record.module, record.address,
                          record.line,
                          std::string(text->text + record.textOffset, text->length - record.textOffset)});
        return S_OK;
    }
    std::vector<Frame> frames;
    bool closed = false;
    // The number the walk itself claims, kept apart from frames.size() so that a test can compare
    // the two.
    uint64_t count = 0;
};

// Returns standard output alone unless the command adds 2>&1. A command that cannot start gives an
// empty string, so callers assert on what they find in the text.
std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// One core with the crash handler for the whole suite, on a system root of its own.
class WrackleHost : public ::testing::Test {
protected:
    // The order matters: the module is copied into the system root and the debugging library is
    // loaded before the core starts, and the settings are filled before initialize receives them.
    // The wrackle instance can be asked for only once there is a manager.
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-wrackle-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = new fs::path(pattern);
        fs::create_directories(*root / "sysroot/program");
        fs::copy_file(WRACKLE_MODULE, *root / "sysroot/program/wrackle.so");
        // The module's copy in this system root finds the debugging library by its name once it is loaded.
        ASSERT_NE(dlopen(PAL_DEBUG_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        const tavrin_test::CoreExports core = tavrin_test::LoadCore(CORE_LIBRARY);
        ASSERT_NE(core.initialize, nullptr);
        destroy = core.destroy;
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (*root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (*root / "appdata").string());
        // Detached into a raw pointer because it has to live for the whole suite;
        // TearDownTestSuite gives the reference back.
        sink = Make<CHostSink, IVeskMessageEvents>().Detach();
        ASSERT_EQ(core.initialize(sink, settings.get()), 0);
        manager = core.manager();
        log = tavrin_test::CaptureLog(manager).Detach();
        ASSERT_EQ(manager->GetInstance(Str("wrackle"), IID_IWrackle, reinterpret_cast<void**>(&wrackle)), 0);
    }
    // Releases in the reverse direction: the wrackle interface goes before the core is destroyed,
    // the log and the sink after it, so they outlive the core that was given them. The null checks
    // cover a setup that stopped half way.
    static void TearDownTestSuite() {
        if (wrackle != nullptr) wrackle->Release();
        wrackle = nullptr;
        if (destroy != nullptr) destroy();
        if (log != nullptr) log->Release();
        if (sink != nullptr) sink->Release();
        std::error_code ec;
        if (root != nullptr) fs::remove_all(*root, ec);
        delete root;
    }

    static inline fs::path* root = nullptr;
    static inline InstancesManager* manager = nullptr;
    static inline IWrackle* wrackle = nullptr;
    static inline IVeskMessageEvents* sink = nullptr;
    static inline CCaptureTransmit* log = nullptr;
    static inline DestoryProc destroy = nullptr;
};

// The walk started inside the fixture's FixtureC.
CFrames* g_frames = nullptr;
// WalkFixture resets this to E_FAIL before the walk, so a callback that does not run cannot pass
// for a success.
HRESULT g_walked = E_FAIL;
IWrackle* g_wrackle = nullptr;
// Called by the fixture library from its innermost function, with the registers of that place. The
// callback type has room for the context alone, so the sink and the interface come in through
// globals. The pid in info stays 0, which DumpStack accepts, while it refuses that of another
// process.
void WalkHere(CONTEXT* context) {
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS pointers{&record, context};
    WrackleExceptionInfo info{};
    info.pointers = &pointers;
    g_walked = g_wrackle->DumpStack(&info, g_frames);
}

using FixtureWalkProc = void (*)(void (*)(CONTEXT*));

// Loads the module, walks its stack from inside and returns the collected frames. The library is
// not closed, so its addresses stay mapped and LoadBase can find it later. If loading fails, the
// result has no frames and the caller's size check stops the test.
CInterfacePtr<CFrames> WalkFixture(IWrackle* wrackle, const fs::path& module) {
    // RTLD_LOCAL keeps the symbols of the different fixture copies apart, although they carry the
    // same names.
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    auto frames = Make<CFrames, IVeskMessageEvents>();
    if (library == nullptr) return frames;
    auto walk = reinterpret_cast<FixtureWalkProc>(dlsym(library, "FixtureWalk"));
    g_frames = frames.get();
    g_wrackle = wrackle;
    g_walked = E_FAIL;
    walk(WalkHere);
    EXPECT_EQ(g_walked, S_OK);
    return frames;
}

// Where the module was mapped, or 0 if it is not loaded. RTLD_NOLOAD makes dlopen return a handle
// just for a library that is already there, so this cannot load a fresh one by mistake.
uint64_t LoadBase(const fs::path& module) {
    Dl_info info{};
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* symbol = library != nullptr ? dlsym(library, "FixtureWalk") : nullptr;
    if (symbol == nullptr || dladdr(symbol, &info) == 0) return 0;
    return reinterpret_cast<uint64_t>(info.dli_fbase);
}

TEST_F(WrackleHost, DumpStackNamesEachFrameWithItsLine) {
    // The copy has its own file name, which the frame texts below must show.
    const fs::path module = *root / "walk_full.so";
    fs::copy_file(WALK_FIXTURE, module);
    CInterfacePtr<CFrames> frames = WalkFixture(wrackle, module);
    ASSERT_GE(frames->frames.size(), 4u);
    EXPECT_TRUE(frames->closed);
    EXPECT_EQ(frames->count, frames->frames.size());
    const uint64_t base = LoadBase(module);
    // Innermost first: index 0 is the function that made the callback, and the following frames
    // are its callers.
    const char* names[] = {"FixtureC", "FixtureB", "FixtureA", "FixtureWalk"};
    for (uint32_t i = 0; i < 4; ++i) {
        const Frame& frame = frames->frames[i];
        SCOPED_TRACE(frame.text);
        EXPECT_EQ(frame.index, i);
        EXPECT_NE(frame.text.find(names[i]), std::string::npos);
        EXPECT_NE(frame.text.find(", walk_full.so!walk_fixture.cpp"), std::string::npos);
        EXPECT_EQ(frame.module, base);
        // The call of a frame that returned is the instruction before its return address.
        const uint64_t lookup = frame.address - base - (i == 0 ? 0 : 1);
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(lookup));
        const std::string where = Capture("addr2line -f -C -e '" + module.string() + "' " + offset);
        std::smatch line;
        ASSERT_TRUE(std::regex_search(where, line, std::regex(":([0-9]+)"))) << where;
        EXPECT_EQ(std::to_string(frame.line), line[1].str()) << where;
        EXPECT_GE(frame.displacement, 0);
    }
    // The level-7 lines: "#n module:address text:line".
    char first[64];
    // Both numbers are padded to 16 upper-case digits, and the text up to the blank after the
    // address is what the log is searched for.
    std::snprintf(first, sizeof first, "#0 %016llX:%016llX ", static_cast<unsigned long long>(base),
                  static_cast<unsigned long long>(frames->frames[0].address));
    EXPECT_GE(log->Count(first, ""), 1u);
}

// Walks a stripped copy first, then puts the debug file in place and walks a second stripped copy.
// The second copy has another name, so its result cannot come from what was learned about the
// first.
TEST_F(WrackleHost, StrippedModuleGetsItsLinesBackFromTheSymbolsFolder) {
    const fs::path stripped = *root / "walk_stripped.so";
    const fs::path found = *root / "walk_found.so";
    const fs::path debug = *root / "walk.debug";
    ASSERT_EQ(
        std::system(("objcopy --only-keep-debug '" + std::string(WALK_FIXTURE) + "' '" + debug.string() + "'")
                        .c_str()),
        0);
    // Stripping removes the full symbol table and the debug data but keeps the dynamic symbols and
    // the build-id note. So dlsym still finds FixtureWalk, and the id still leads to the debug
    // file.
    for (const fs::path& copy : {stripped, found}) {
        ASSERT_EQ(
            std::system(
                ("objcopy --strip-all '" + std::string(WALK_FIXTURE) + "' '" + copy.string() + "'").c_str()),
            0);
    }
    CInterfacePtr<CFrames> bare = WalkFixture(wrackle, stripped);
    ASSERT_GE(bare->frames.size(), 3u);
    // Stops before the fourth frame: FixtureWalk is exported, so its name survives the strip.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(bare->frames[i].text);
        EXPECT_EQ(bare->frames[i].text, "walk_stripped.so");
        EXPECT_EQ(bare->frames[i].line, 0u);
        EXPECT_EQ(bare->frames[i].displacement, -1);
    }

    // The debug file under the build-id path of <sysroot>/symbols.
    std::smatch id;
    const std::string notes = Capture("readelf -n '" + std::string(WALK_FIXTURE) + "'");
    ASSERT_TRUE(std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
    const std::string hex = id[1];
    // The first two digits of the id name the folder and the rest names the file: the id ab12cd
    // gives ab/12cd.debug.
    const fs::path folder = *root / "sysroot/symbols/.build-id" / hex.substr(0, 2);
    fs::create_directories(folder);
    fs::copy_file(debug, folder / (hex.substr(2) + ".debug"));
    CInterfacePtr<CFrames> named = WalkFixture(wrackle, found);
    ASSERT_GE(named->frames.size(), 3u);
    EXPECT_NE(named->frames[0].text.find("FixtureC"), std::string::npos) << named->frames[0].text;
    EXPECT_NE(named->frames[0].text.find("!walk_fixture.cpp"), std::string::npos) << named->frames[0].text;
    // The number can come only from the debug file, as the module itself has no line data left.
    EXPECT_GT(named->frames[0].line, 0u);
}

TEST_F(WrackleHost, DumpStackAndWriteCheckTheirArguments) {
    auto frames = Make<CFrames, IVeskMessageEvents>();
    EXPECT_EQ(wrackle->DumpStack(nullptr, frames.get()), E_INVALIDARG);
    // Not null itself, but its pointers member is, and that must be refused in the same way.
    WrackleExceptionInfo none{};
    EXPECT_EQ(wrackle->DumpStack(&none, frames.get()), E_INVALIDARG);
    EXPECT_TRUE(frames->frames.empty());

    CONTEXT context;
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS pointers{&record, &context};
    // The zeros include the pid, and the successful Write below shows that 0 is accepted.
    WrackleExceptionInfo info{&pointers, 0, 0, 0, 0, 0};
    const fs::path path = *root / "write.dmp";
    HANDLE file = pal::CreatePrivateFile(path.c_str());
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(wrackle->Write(nullptr, &info, 0), E_INVALIDARG);
    EXPECT_EQ(wrackle->Write(file, nullptr, 0), E_INVALIDARG);
    WrackleExceptionInfo other = info;
    // One more than the own number is certain to differ from it. The request is well formed but
    // concerns another process, hence E_NOTIMPL and not E_INVALIDARG.
    other.pid = static_cast<uint32_t>(getpid()) + 1;
    EXPECT_EQ(wrackle->Write(file, &other, 0), E_NOTIMPL);
    EXPECT_EQ(wrackle->DumpStack(&other, frames.get()), E_NOTIMPL);
    EXPECT_EQ(wrackle->Write(file, &info, 0), S_OK);
    // Closed here so that the file can be measured and the same handle value can be used again
    // below as a closed one.
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_GT(fs::file_size(path), 1024u);

    // A closed handle: the platform's error and the failure line.
    EXPECT_EQ(wrackle->Write(file, &info, 0), 6);
    EXPECT_GE(log->Count("call MiniDumpWriteDump return 0, lErrorCode: 6", ""), 1u);
}

// The dump's streams by type: {size, offset}.
template <class T>
T At(const std::string& data, size_t offset) {
    // Starts as zero and stays so when the value would not fit into the data, so a short read
    // gives zeros instead of bytes from beyond the string.
    T value{};
    if (offset + sizeof value <= data.size()) std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

std::map<uint32_t, std::pair<uint32_t, uint32_t>> Streams(const std::string& dump) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < At<uint32_t>(dump, 8); ++i) {
        // The header gives the number of entries at 8 and the directory's place at 12. The callers
        // pass only the front of the file, which is enough because offsets are collected here and
        // not followed.
        const size_t entry = At<uint32_t>(dump, 12) + 12 * i;
        out[At<uint32_t>(dump, entry)] = {At<uint32_t>(dump, entry + 4), At<uint32_t>(dump, entry + 8)};
    }
    return out;
}

// size bytes of the file from offset: a full dump is too large to read whole.
std::string ReadAt(const fs::path& path, uint64_t offset, size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // Cut to what was really read: a request past the end of the file gives a shorter string, or
    // an empty one, and not trailing zeros.
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// The header and the directory: enough for Streams.
std::string Head(const fs::path& path) { return ReadAt(path, 0, 32 + 12 * 64); }

// Dumps the running test process itself, with the registers captured in this function. The file is
// closed before returning, so callers can read it and measure its size straight away.
void WriteDump(IWrackle* wrackle, const fs::path& path, uint32_t type) {
    CONTEXT context;
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS pointers{&record, &context};
    WrackleExceptionInfo info{&pointers, 0, 0, 0, 0, 0};
    HANDLE file = pal::CreatePrivateFile(path.c_str());
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(wrackle->Write(file, &info, type), S_OK);
    CloseHandle(file);
}

// Fields 48 and 51 of /proc/self/stat: where the argument texts start and the environment's end.
std::pair<uint64_t, uint64_t> ArgumentsAndEnvironment() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in field 2 stands in brackets and may hold blanks or brackets of its own.
    // So the split starts after the last closing bracket, and the 2 skips it and the blank behind
    // it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    // The placeholder takes the place of field 3, so field n is found at index n - 3: field 48 at
    // 45 and field 51 at 48.
    std::vector<uint64_t> values(1, 0);  // field 3 is the state letter
    std::string skip;
    fields >> skip;
    // A negative field such as -1 is read as a wrapped unsigned value and still takes its place,
    // so the positions after it hold.
    for (uint64_t v = 0; fields >> v;) values.push_back(v);
    return {values.at(48 - 3), values.at(51 - 3)};
}

TEST_F(WrackleHost, FullMemoryDumpAddsThePrivateMappingsButNoEnvironment) {
    // A marker that only the heap holds: the normal dump has stacks only.
    std::vector<char> heap(256, '\0');
    // The process number and the buffer's own address make the marker unlike other text in the
    // process. The buffer must stay alive, and at this address, until both dumps are written.
    std::snprintf(heap.data(), heap.size(), "tavrin-full-memory-%d-%p", static_cast<int>(getpid()),
                  static_cast<void*>(heap.data()));
    const std::string marker = heap.data();
    const auto markerAddress = reinterpret_cast<uint64_t>(heap.data());

    WriteDump(wrackle, *root / "normal.dmp", WRACKLE_DUMP_NORMAL);
    // Stream 9 is the list of full memory ranges, which belongs to the full dump alone.
    EXPECT_EQ(Streams(Head(*root / "normal.dmp")).count(9), 0u);
    const fs::path fullPath = *root / "full.dmp";
    WriteDump(wrackle, fullPath, WRACKLE_DUMP_FULL_MEMORY);
    const auto streams = Streams(Head(fullPath));
    ASSERT_EQ(streams.count(9), 1u);
    EXPECT_EQ(streams.count(5), 1u) << "the stacks stay in their own list";

    // The ranges in address order, their bytes one after another from the base to the end of the file.
    const std::string full = ReadAt(fullPath, streams.at(9).second, streams.at(9).first);
    const auto count = At<uint64_t>(full, 0);
    uint64_t offset = At<uint64_t>(full, 8);
    ASSERT_GT(count, 0u);
    // The stream must have no gap and no surplus: 3 ranges make 16 + 48 = 64 bytes.
    EXPECT_EQ(streams.at(9).first, 16 + 16 * count);
    const auto [arguments, environmentEnd] = ArgumentsAndEnvironment();
    uint64_t markerOffset = 0;
    uint64_t previousEnd = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const auto start = At<uint64_t>(full, 16 + 16 * i);
        const auto size = At<uint64_t>(full, 24 + 16 * i);
        // Each range begins at or after the end of the one before, which proves both the order and
        // that none overlap.
        EXPECT_GE(start, previousEnd);
        // A range must end before the argument texts or start after the environment's end.
        // Touching either border is allowed, reaching in between is not.
        EXPECT_TRUE(start + size <= arguments || start >= environmentEnd)
            << std::hex << start << "+" << size << " holds the argument or environment texts";
        // A range entry has no file offset of its own, so the position is a running sum. With a
        // base of 0x1000 and a first range of 0x2000 bytes, the second starts at 0x3000, and an
        // address 0x40 into it is found at 0x3040.
        if (markerAddress >= start && markerAddress < start + size)
            markerOffset = offset + markerAddress - start;
        previousEnd = start + size;
        offset += size;
    }
    // After the last range the sum must meet the end of the file exactly, so no bytes are missing
    // and none follow.
    EXPECT_EQ(offset, fs::file_size(fullPath));
    // Zero can stand for "not found", because the file's header is at that offset.
    ASSERT_NE(markerOffset, 0u) << "the heap is not in the dump";
    EXPECT_EQ(ReadAt(fullPath, markerOffset, marker.size()), marker);

    // The debugger finds the heap's bytes at their address.
    char command[64];
    // x/s prints the text up to the first zero byte. The buffer was filled with zeros, so the
    // marker ends cleanly.
    std::snprintf(command, sizeof command, "x/s 0x%llx", static_cast<unsigned long long>(markerAddress));
    const std::string lldb =
        Capture("lldb-16 --batch -c '" + fullPath.string() + "' -o '" + command + "' 2>&1");
    EXPECT_NE(lldb.find(marker), std::string::npos) << lldb;
}

}  // namespace
