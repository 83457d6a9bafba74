/*
 * Checks that the owning thread can enter the mutex again while a second thread's TryEnter is
 * refused.
 */
#include "tavrin/sdk/mutex.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Mutex, ReentrantOnOwnerExclusiveElsewhere) {
    common::CMutex mutex;
    common::CMutexGuard outer(mutex);
    {
        common::CMutexGuard inner(mutex);
        EXPECT_TRUE(mutex.TryEnter());
        mutex.Leave();
    }
    bool other = true;
    std::thread([&] { other = mutex.TryEnter(); }).join();
    EXPECT_FALSE(other);
}
