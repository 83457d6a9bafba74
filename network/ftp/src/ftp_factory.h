#pragma once

#include "tavrin/interfaces.h"

namespace ftp {

// The module's CreateVeskPtlSocket: an FTP socket over *ppLower, as INet in *ppObject.
HRESULT CreateFtpSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                        void** ppObject) noexcept;

}  // namespace ftp
