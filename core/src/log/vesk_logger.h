/*
 * Answers whether a level is wanted and writes lines and dumps for one named logger, offering each
 * to the factory's transmit and falling back to log4cplus when that does not take it.
 */
#pragma once

#include <log4cplus/logger.h>

#include <atomic>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

class CVeskLoggerFactory;

// One named logger of one module; its module's switch lives in the factory's level table.
class CVeskLogger final
    : public vesksdk::CComObject<CVeskLogger, vesksdk::CMultiThreadModelObject, IVeskLogger> {
public:
    CVeskLogger(CVeskLoggerFactory* factory, log4cplus::Logger logger,
                const std::atomic<int32_t>* level) noexcept;

    HRESULT IsEnabled(uint32_t level) noexcept override;
    HRESULT Write(uint32_t level, tagSTRING file, uint32_t line, tagSTRING text) noexcept override;
    HRESULT WriteEx(uint32_t level, tagSTRING name, tagSTRING data) noexcept override;

private:
    CInterfacePtr<CVeskLoggerFactory> m_factory;
    log4cplus::Logger m_logger;
    // Points into the factory's level table, so it is valid only while m_factory keeps the factory
    // alive.
    const std::atomic<int32_t>* m_level;
};

}  // namespace mabrin
