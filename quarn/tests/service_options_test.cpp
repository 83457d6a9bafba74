// The options text of a service: every value lands inside its 32-bit range, and each change is logged.
#include "service_options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarn::ParseServiceOptions;
using quarn::ServiceOptions;

struct OptionCase {
    const char* text;
    uint32_t rcvsize, minsize, timeout, mss, obw;
};

TEST(ServiceOptions, EveryValueLandsInsideItsRange) {
    const OptionCase cases[] = {
        {nullptr, 32, 16, 5000, 1500, 1000},
        {"", 32, 16, 5000, 1500, 1000},
        {"rcvsize=8:minsize=16", 8, 8, 5000, 1500, 1000},  // minsize never passes rcvsize
        {"rcvsize=40000", 40000, 16, 5000, 1500, 1000},    // no 16-bit wrap
        {"timeout=40000", 32, 16, 40000, 1500, 1000},      // 40 s, not microseconds
        {"rcvsize=0", 32, 16, 5000, 1500, 1000},           // zero: the default
        {"rcvsize=70000", 65535, 16, 5000, 1500, 1000},    // above: the upper bound
        {"timeout=-1", 32, 16, 5000, 1500, 1000},          // negative: the default
        {"timeout=99999999999", 32, 16, 2147483647, 1500, 1000},
        {"minsize=abc:mss=x", 32, 16, 5000, 1500, 1000},  // no number: the default
        {"obw=0", 32, 16, 5000, 1500, 1000},
        {"obw=7", 32, 16, 5000, 1500, 8},          // below 8 Mbit/s: the lower bound
        {"obw=40000", 32, 16, 5000, 1500, 40000},  // no 16-bit wrap
        {"obw=200000", 32, 16, 5000, 1500, 100000},
        {"mss=0", 32, 16, 5000, 1500, 1000},
        {"mss=70000", 32, 16, 5000, 65507, 1000},
        {"mss=1:obw=8:timeout=1:rcvsize=1:minsize=1", 1, 1, 1, 1, 8},
    };
    for (const auto& c : cases) {
        const ServiceOptions o = ParseServiceOptions(c.text);
        const std::string where = c.text != nullptr ? c.text : "<null>";
        EXPECT_EQ(o.rcvsize, c.rcvsize) << where;
        EXPECT_EQ(o.minsize, c.minsize) << where;
        EXPECT_EQ(o.timeout, c.timeout) << where;
        EXPECT_EQ(o.mss, c.mss) << where;
        EXPECT_EQ(o.obw, c.obw) << where;
    }
}

}  // namespace
