#include "connect_params.h"

#include <new>

namespace telvor {

CConnectparams* CConnectparams::New(IVeskIoOperation* operation, uint32_t error) noexcept {
    return new (std::nothrow) CConnectparams(operation, error);
}

uint32_t CConnectparams::Release() noexcept {
    const uint32_t count = --m_count;
    if (count == 0) delete this;
    return count;
}

}  // namespace telvor
