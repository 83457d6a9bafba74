#pragma once

// Entry points of record delivery, closing and operation posts, for the frame, the frame thread and the
// pools.

#include <cstdint>

#include "tavrin/interfaces.h"

namespace mabrin {

class COverlappedex;
class CBaseMessagePump;

// Bind flags of a record (the low byte of BindVeskIoOperation's flags; step records carry kBindHandResult).
inline constexpr uint8_t kBindKeepSource = 0x01;  // delivery leaves the upstream record linked and untouched
inline constexpr uint8_t kBindDropAttachment = 0x02;  // delivery removes key 0xFFFFFFFF of the area's buffer
inline constexpr uint8_t kBindHandResult = 0x04;  // the upstream record takes error code and completed object
inline constexpr uint8_t kBindMarkAreaDone = 0x08;  // on success the upstream record's area is marked done
inline constexpr uint8_t kBindKeepObject = 0x10;    // with kBindHandResult: the completed object stays here

// A frame that lists records. A listed record's m_frame points at it (no reference). The frame clears m_frame
// under the record's lock whenever it lets a record go, and lets every record go before it is destroyed.
class CRecordList {
public:
    // Takes the record off the list and hands the list's reference to the caller; false when not listed.
    virtual bool Unlist(COverlappedex* record) noexcept = 0;
    // The frame as a COM object (an ITavrin face): IObjectHolder::Get(4) and the frame's memory pool.
    virtual IUnknown* FrameObject() noexcept = 0;

protected:
    ~CRecordList() = default;
};

// Closes a record (see COverlappedex::Close). listed false: the record first leaves its frame's list, and
// nothing happens when its frame no longer lists it; a record without a frame is closed all the same.
void CloseRecord(COverlappedex* record, bool listed) noexcept;

// The own record of an operation of this engine, or null (null operation, another engine, not ours).
COverlappedex* OperationRecordOn(CBaseMessagePump* engine, IVeskIoOperation* operation) noexcept;
// Before an operation is posted or sent: its downstream link and its armed time-out are dropped.
void PrepareOperationPost(COverlappedex* record) noexcept;
// PostVeskIoOperation on an engine: E_INVALIDARG for null or another engine's operation, else the result
// of queueing (1223 once the engine stopped).
HRESULT PostOperation(CBaseMessagePump* engine, IVeskIoOperation* operation) noexcept;
// Delivers a prepared own record at once on its engine's thread; the operation's error code.
HRESULT DeliverOperationNow(COverlappedex* record) noexcept;

// Deletes a record's armed time-out (caller holds the record's lock); a record waiting for its step is no
// longer queued then.
void DropRecordTimer(COverlappedex* record) noexcept;

// Test seam: the bind flags BindVeskIoOperation gives a destination record.
void SetBindFlags(COverlappedex* record, uint8_t flags) noexcept;

}  // namespace mabrin
