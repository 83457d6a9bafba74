// Events over an eventfd in counter mode: SetEvent adds 1 and a read resets, so repeated sets stay one
// signal. Manual-reset waits only poll; an auto-reset wait consumes with a non-blocking read, and a waiter
// that gets EAGAIN lost the signal to another one.

#include <cerrno>

#include "pal/synch.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

class EventObject final : public KernelObject {
public:
    EventObject(int fd, bool manualReset) noexcept
        : KernelObject(ObjectKind::Event), m_fd(fd), m_manual(manualReset) {}
    ~EventObject() override { CloseFd(m_fd); }
    int WaitFd() const noexcept override { return m_fd; }
    bool TryAcquire() noexcept override { return m_manual || DrainEventFd(m_fd); }
    void Set() noexcept {
        PublishSignal();
        SignalEventFd(m_fd);
    }
    void Reset() noexcept { DrainEventFd(m_fd); }

private:
    int m_fd;
    bool m_manual;
};

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState,
                            const char* name) noexcept {
    if (name != nullptr) {
        SetError(ERROR_INVALID_PARAMETER);  // named events are not part of the layer
        return nullptr;
    }
    UniqueFd fd(NewEventFd());
    if (!fd) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto event = MakeObject<EventObject>(fd.get(), manualReset != 0);
    if (!event) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    fd.release();
    if (initialState) event->Set();
    return RegisterHandle(std::move(event));
}

PAL_API BOOL SetEvent(HANDLE h) noexcept {
    Ref<EventObject> event = LookupAs<EventObject>(h, ObjectKind::Event);
    if (!event) return 0;
    event->Set();
    return 1;
}

PAL_API BOOL ResetEvent(HANDLE h) noexcept {
    Ref<EventObject> event = LookupAs<EventObject>(h, ObjectKind::Event);
    if (!event) return 0;
    event->Reset();
    return 1;
}

}  // extern "C"
