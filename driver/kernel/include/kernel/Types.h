#pragma once
// Basic types, status codes and intrusive lists of the user-space kernel model.
// The names follow the kernel services the driver is written against; the
// values are the documented ones, so the driver's logic reads as it would on
// the real system.

#include <cstddef>
#include <cstdint>

namespace kernel {

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG_PTR = uintptr_t;
using LONGLONG = int64_t;
using CCHAR = int8_t;
using BOOLEAN = bool;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using WCHAR = char16_t;

constexpr NTSTATUS S(uint32_t v) { return static_cast<NTSTATUS>(v); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_DEVICE_BUSY = S(0x80000011);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = S(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = S(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = S(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = S(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = S(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = S(0xC0000016);
constexpr NTSTATUS STATUS_ACCESS_DENIED = S(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = S(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = S(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = S(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = S(0xC0000035);
constexpr NTSTATUS STATUS_DELETE_PENDING = S(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = S(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = S(0xC00000BB);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = S(0xC0000103);
constexpr NTSTATUS STATUS_CANCELLED = S(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = S(0xC000009D);
constexpr NTSTATUS STATUS_POWER_STATE_INVALID = S(0xC00002D3);
constexpr NTSTATUS STATUS_INVALID_HANDLE = S(0xC0000008);

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

// Doubly linked intrusive list, as the driver's queues use it.
struct LIST_ENTRY {
    LIST_ENTRY* Flink = nullptr;
    LIST_ENTRY* Blink = nullptr;
};

inline void InitializeListHead(LIST_ENTRY* h) { h->Flink = h->Blink = h; }
inline bool IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
inline bool RemoveEntryList(LIST_ENTRY* e)
{
    LIST_ENTRY* f = e->Flink;
    LIST_ENTRY* b = e->Blink;
    b->Flink = f;
    f->Blink = b;
    e->Flink = e->Blink = e;
    return f == b;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* h)
{
    LIST_ENTRY* e = h->Flink;
    RemoveEntryList(e);
    return e;
}
inline void InsertTailList(LIST_ENTRY* h, LIST_ENTRY* e)
{
    e->Flink = h;
    e->Blink = h->Blink;
    h->Blink->Flink = e;
    h->Blink = e;
}
inline void InsertHeadList(LIST_ENTRY* h, LIST_ENTRY* e)
{
    e->Flink = h->Flink;
    e->Blink = h;
    h->Flink->Blink = e;
    h->Flink = e;
}

#define KM_CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Counted wide string. Buffer is owned by whoever allocated it.
struct UNICODE_STRING {
    USHORT Length = 0;         // bytes, without terminator
    USHORT MaximumLength = 0;  // bytes
    WCHAR* Buffer = nullptr;
};

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    bool operator==(const GUID&) const = default;
};

}  // namespace kernel
