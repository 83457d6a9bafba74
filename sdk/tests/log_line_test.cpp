/*
 * Checks the text, level, file and line that the logging macros deliver to a logger. The fixture
 * installs a fake manager, makes the module's record fetch a logger from it, and reads back the
 * last line written. The tests compare the general macro with the trace and failure macros, then
 * check that a skipped level evaluates nothing and that a throwing part loses the line quietly.
 */
#include "tavrin/sdk/log_line.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fake_manager.h"

namespace {

struct Written {
    uint32_t level, line;
    std::string file, text;
    bool operator==(const Written&) const = default;
};

class LogLine : public ::testing::Test {
protected:
    void SetUp() override {
        vesksdk::SetInstancesManager(&manager);
        // The logger is fetched on first use, so this query must come after the manager is set and
        // before lastLogger is read.
        ASSERT_TRUE(record.IsEnabled(3));
        logger = manager.lastLogger.load();
        ASSERT_NE(logger, nullptr);
    }
    // The manager is a fixture member, so the global pointer is cleared before it is destroyed.
    void TearDown() override { vesksdk::SetInstancesManager(nullptr); }
    Written Last() {
        // The lock makes the four fields a snapshot of one single write.
        std::lock_guard lock(logger->mutex);
        return {logger->lastLevel, logger->lastLine, logger->lastFile, logger->lastText};
    }

    fake::Manager manager;
    vesksdk::CModuleLogger record{"CLogLine"};
    fake::Logger* logger = nullptr;
};

struct Thrower {};
std::ostream& operator<<(std::ostream&, Thrower) { throw std::runtime_error("part"); }

std::string Text(vesksdk::Ptr p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

TEST(Ptr, SixteenUpperCaseHexDigitsAsInTheObjectTag) {
    EXPECT_EQ(Text(vesksdk::Ptr(nullptr)), "0000000000000000");
    // The value has twelve hex digits, so four leading zeros are expected.
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x7f12ab340010});
    EXPECT_EQ(Text(vesksdk::Ptr(p)), "00007F12AB340010");
    EXPECT_EQ("[" + Text(vesksdk::Ptr(p)) + "] ", vesksdk::ObjectTag(p));
    EXPECT_EQ(Text(vesksdk::Ptr(reinterpret_cast<const void*>(~uintptr_t{0}))), "FFFFFFFFFFFFFFFF");
}

// Modules switch from the older macros without a change in what reaches the logger (only the line moves).
TEST_F(LogLine, TheSameLineAsTheTraceAndFailureMacros) {
    const void* object = reinterpret_cast<const void*>(uintptr_t{0x1234});
    VESK_TRACE(record, "Read: lpVeskIoOperation=" << vesksdk::Ptr(object) << ", size=" << 5);
    Written trace = Last();
    // The expected number is that of the following line, so the macro call must stay directly
    // below.
    const uint32_t line = __LINE__ + 1;
    VESK_LOG(record, 3, "Read: lpVeskIoOperation=" << vesksdk::Ptr(object) << ", size=" << 5);
    EXPECT_EQ(Last(),
              (Written{3, line, "log_line_test.cpp", "Read: lpVeskIoOperation=0000000000001234, size=5"}));
    // The two calls stand on different lines, so the line number is evened out before the whole
    // records are compared.
    trace.line = line;
    EXPECT_EQ(Last(), trace);

    VESK_FAILURE(record, object, "call listen", 98);
    Written failure = Last();
    VESK_LOG(record, 5,
             vesksdk::ObjectTag(object) << "call listen"
                                        << ", lErrorCode: " << 98);
    failure.line = Last().line;
    EXPECT_EQ(Last(), failure);
    EXPECT_EQ(failure.text, "[0000000000001234] call listen, lErrorCode: 98");
    EXPECT_EQ(failure.level, 5u);
}

TEST_F(LogLine, PartsAreBuiltOnlyWhenTheLevelIsWrittenAndNeverThrow) {
    int built = 0;
    auto part = [&] { return ++built; };
    logger->minLevel = 4;
    VESK_LOG(record, 3, "skipped " << part());
    EXPECT_EQ(built, 0);
    VESK_LOG(record, 7,
             "kept " << part() << ", " << std::map<int, int>{{1, 2}}.size());  // commas pass through
    EXPECT_EQ(built, 1);
    EXPECT_EQ(Last().text, "kept 1, 1");

    // An unchanged write count shows that the whole line is dropped, including the "before "
    // already streamed.
    const int writes = fake::counters().writes.load();
    EXPECT_NO_THROW(VESK_LOG(record, 6, "before " << Thrower{} << " after"));
    EXPECT_EQ(fake::counters().writes.load(), writes);
}

}  // namespace
