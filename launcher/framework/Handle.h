#pragma once
// Owners of kernel objects. Each closes what it holds when it goes; Detach
// gives the object up without closing it, for a caller or the system that
// takes it over.
//
//   CHandle       any kernel handle closed with CloseHandle (a process,
//                 thread, token, event, mutex or mapping)
//   CMappedView   a view of a file mapping, unmapped with UnmapViewOfFile
//   CFileMapping  a named mapping backed by the paging file, created only
//                 when the name is free

#include <windows.h>

class CHandle {
public:
    CHandle() = default;
    // Null and INVALID_HANDLE_VALUE both mean "no handle", so the result of
    // CreateFile is taken as it is.
    explicit CHandle(HANDLE handle) { Attach(handle); }
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    CHandle(CHandle&& other) noexcept : m_handle(other.Detach()) {}
    CHandle& operator=(CHandle&& other) noexcept;

    void Attach(HANDLE handle);
    HANDLE Detach();
    void Close();
    HANDLE Get() const { return m_handle; }
    operator HANDLE() const { return m_handle; }  // NOLINT: passed to the Win32 calls as it is
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HANDLE m_handle = nullptr;
};

class CMappedView {
public:
    CMappedView() = default;
    ~CMappedView() { Unmap(); }
    CMappedView(const CMappedView&) = delete;
    CMappedView& operator=(const CMappedView&) = delete;

    // Maps the first `size` bytes of the mapping (an earlier view is unmapped
    // first); false when the system refuses.
    bool Map(HANDLE mapping, DWORD access, SIZE_T size);
    void Unmap();
    void* Detach();
    void* Get() const { return m_view; }
    explicit operator bool() const { return m_view != nullptr; }

private:
    void* m_view = nullptr;
};

class CFileMapping {
public:
    enum class Outcome {
        Created,    // a new mapping, held by this object
        Existed,    // a mapping of that name was there first: refused, nothing held
        NameTaken,  // another kind of object (a mutex, an event...) holds the name
        Failed,     // any other refusal of the system
    };

    CFileMapping() = default;
    CFileMapping(const CFileMapping&) = delete;
    CFileMapping& operator=(const CFileMapping&) = delete;

    // A new read-write mapping of `size` bytes on the paging file. The system
    // would hand back an existing mapping of the same name: that one is closed
    // again at once, so this object only ever holds a mapping it made, whose
    // security is the one given. An object held before is closed first.
    Outcome CreateNew(const char* name, DWORD size, SECURITY_ATTRIBUTES* security);
    void Close() { m_handle.Close(); }
    HANDLE Detach() { return m_handle.Detach(); }
    HANDLE Get() const { return m_handle.Get(); }
    explicit operator bool() const { return static_cast<bool>(m_handle); }

private:
    CHandle m_handle;
};

// A security descriptor whose access list lets only the user the process
// runs as reach the object, with the given rights; no one else, not even
// other users with the same rights over the session's objects.
class CCurrentUserSecurity {
public:
    CCurrentUserSecurity() = default;
    CCurrentUserSecurity(const CCurrentUserSecurity&) = delete;
    CCurrentUserSecurity& operator=(const CCurrentUserSecurity&) = delete;

    // False when the process's user or the descriptor cannot be had.
    bool Init(DWORD access);
    // For the Create calls; null until Init succeeded.
    SECURITY_ATTRIBUTES* Attributes() { return m_ready ? &m_attributes : nullptr; }

private:
    // The token's user, its SID inside; a SID is at most 68 bytes.
    alignas(DWORD) unsigned char m_user[sizeof(TOKEN_USER) + 68] = {};
    alignas(DWORD) unsigned char m_acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + 68] = {};
    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    bool m_ready = false;
};
