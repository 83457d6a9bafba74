/*
 * Allocates the record without throwing, so a memory shortage shows up as null.
 */
#include "connect_params.h"

#include <new>

namespace telvor {

CConnectparams* CConnectparams::New(IVeskIoOperation* operation, uint32_t error) noexcept {
    return new (std::nothrow) CConnectparams(operation, error);
}

}  // namespace telvor
