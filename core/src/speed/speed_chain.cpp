/*
 * Walks up from a proposed parent to see whether self is already among its ancestors.
 * CSpeedController::Set calls it before taking a new parent, because calls such as Update recurse
 * up the chain and would not end in a loop.
 */
#include "speed/speed_chain.h"

#include <new>
#include <utility>
#include <vector>

#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

namespace {

constexpr int kMaxLevels = 64;

}  // namespace

bool WouldCloseLoop(ISpeedController* start, const ISpeedController* self) noexcept {
    if (start == nullptr) return false;
    try {
        // Depth-first over the ancestors; twins have two. Each controller is looked at once.
        std::vector<std::pair<CInterfacePtr<ISpeedController>, int>> pending;
        std::vector<const ISpeedController*> seen;
        pending.emplace_back(start, 0);
        while (!pending.empty()) {
            auto [node, level] = std::move(pending.back());
            pending.pop_back();
            // start is level 0, so reaching an ancestor at level 65 counts as a loop.
            if (node.get() == self || level > kMaxLevels) return true;
            bool known = false;
            for (const ISpeedController* other : seen) known = known || other == node.get();
            if (known) continue;
            seen.push_back(node.get());
            for (uint32_t index : {0u, 1u}) {
                CInterfacePtr<ISpeedController> up;
                if (node->Get(index, 0, IID_ISpeedController, reinterpret_cast<void**>(up.put())) == S_OK &&
                    up) {
                    pending.emplace_back(std::move(up), level + 1);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Without memory the answer is unknown, so the caller is told to refuse.
        return true;
    }
    return false;
}

}  // namespace mabrin
