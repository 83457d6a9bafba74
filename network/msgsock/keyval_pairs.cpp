/*
 * Copies the text entries of a key-value set into a vector by having the set export itself to a
 * sink on the stack. Export sends one message per entry, the sink filters and appends each, and
 * its failure flag becomes the result once Export returns.
 */
#include "keyval_pairs.h"

#include <new>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/string_pair.h"

namespace msgsock {

namespace {

// Keeps every text entry and leaves the set unchanged (answers 0); objects and hidden keys are skipped.
class CCollectSink final
    : public vesksdk::CComObject<CCollectSink, vesksdk::CSingleThreadModelObject, IVeskMessageEvents> {
public:
    // The sink lives on the stack, so it holds a reference of its own from the start; balanced
    // AddRef and Release calls during Export then never bring the count to zero.
    explicit CCollectSink(KeyvalPairs* out) noexcept : m_out(out) { AddRef(); }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message != MSG_STATE || lparam1 == 0 || lparam2 == 0) return S_OK;
        const tagSTRING name = *reinterpret_cast<const tagSTRING*>(lparam1);
        const tagSTRING value = *reinterpret_cast<const tagSTRING*>(lparam2);
        const std::string_view key = vesksdk::ViewOf(name);
        if (value.length == 0 || (!key.empty() && key.front() == ';')) return S_OK;
        try {
            m_out->emplace_back(std::string(key), std::string(vesksdk::ViewOf(value)));
        } catch (const std::bad_alloc&) {
            m_failed = true;
        }
        return S_OK;
    }
    bool Failed() const noexcept { return m_failed; }

private:
    KeyvalPairs* m_out;
    bool m_failed = false;
};

}  // namespace

HRESULT CollectKeyvals(IKeyvalSetter* set, KeyvalPairs* out) noexcept {
    out->clear();
    if (set == nullptr) return S_OK;
    CCollectSink sink(out);
    set->Export(static_cast<IVeskMessageEvents*>(&sink));
    return sink.Failed() ? E_OUTOFMEMORY : S_OK;
}

}  // namespace msgsock
