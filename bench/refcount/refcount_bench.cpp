// AddRef+Release pairs on a multi-thread object; std::shared_ptr copies are the floor.
#include <benchmark/benchmark.h>

#include <memory>

#include "../common/gbench_rows.h"
#include "tavrin/sdk/com_object.h"

namespace {

// The smallest object that carries the multi-thread reference count; its message handler exists
// only so that the class can be instantiated.
class CObject final
    : public vesksdk::CComObject<CObject, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return S_OK; }
};

// One object for all threads, so the two-thread run has both contending for the same count.
IVeskMessageEvents* g_object = nullptr;
std::shared_ptr<int> g_shared;

void Setup(const benchmark::State&) {
    // Creates only what is missing, so a reference already held is not overwritten and leaked.
    if (g_object == nullptr) vesksdk::CreateObject<CObject>(&g_object);
    if (!g_shared) g_shared = std::make_shared<int>(0);
}

void Teardown(const benchmark::State&) {
    if (g_object != nullptr) g_object->Release();
    // Cleared so that the next Setup builds a new object.
    g_object = nullptr;
    g_shared.reset();
}

void BM_AddRefRelease(benchmark::State& state) {
    for (auto _ : state) {
        g_object->AddRef();
        // Setup's reference keeps the count above zero, so this never destroys the object.
        benchmark::DoNotOptimize(g_object->Release());
    }
}

void BM_SharedPtrCopy(benchmark::State& state) {
    for (auto _ : state) {
        // Copying raises the count and the end of the scope lowers it, matching the AddRef and
        // Release pair.
        std::shared_ptr<int> copy = g_shared;
        benchmark::DoNotOptimize(copy);
    }
}

}  // namespace

BENCHMARK(BM_AddRefRelease)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(2);
BENCHMARK(BM_SharedPtrCopy)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(2);
int main(int argc, char** argv) {
    bench::RowReporter rows("refcount",
                            {{"BM_AddRefRelease", "AddRef+Release", "tavrin", "-"},
                             {"BM_SharedPtrCopy", "AddRef+Release", "shared_ptr", "-"}},
                            "shared_ptr");
    return bench::RunWithRows(argc, argv, rows);
}
