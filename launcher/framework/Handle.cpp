/*
 * Wraps kernel handles, mapped views, named mappings and an access list in objects that release
 * what they hold. CHandle and CMappedView release through Detach, which empties the member before
 * the system call gets the old value, so a second Close or Unmap does nothing. CFileMapping keeps
 * its mapping in a CHandle, and CCurrentUserSecurity builds attributes that a Create call can
 * take.
 */
#include "framework/Handle.h"

#include <utility>

CHandle& CHandle::operator=(CHandle&& other) noexcept {
    if (this != &other) Attach(other.Detach());
    return *this;
}

void CHandle::Attach(HANDLE handle) {
    Close();
    m_handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

HANDLE CHandle::Detach() {
    HANDLE handle = m_handle;
    m_handle = nullptr;
    return handle;
}

void CHandle::Close() {
    if (m_handle) ::CloseHandle(Detach());
}

bool CMappedView::Map(HANDLE mapping, DWORD access, SIZE_T size) {
    Unmap();
    m_view = mapping ? ::MapViewOfFile(mapping, access, 0, 0, size) : nullptr;
    return m_view != nullptr;
}

void CMappedView::Unmap() {
    if (m_view) ::UnmapViewOfFile(Detach());
}

void* CMappedView::Detach() {
    void* view = m_view;
    m_view = nullptr;
    return view;
}

CFileMapping::Outcome CFileMapping::CreateNew(const char* name, DWORD size, SECURITY_ATTRIBUTES* security) {
    m_handle.Close();
    CHandle mapping(::CreateFileMappingA(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, size, name));
    // Must be read before another system call can change it; wrapping the handle above makes none,
    // because the new wrapper has nothing to close.
    const DWORD error = ::GetLastError();
    if (!mapping) return error == ERROR_INVALID_HANDLE ? Outcome::NameTaken : Outcome::Failed;
    // The handle is valid here but refers to the earlier object; the local owner closes it on
    // return.
    if (error == ERROR_ALREADY_EXISTS) return Outcome::Existed;
    m_handle = std::move(mapping);
    return Outcome::Created;
}

bool CCurrentUserSecurity::Init(DWORD access) {
    // Cleared first, so a repeated Init that fails leaves Attributes() null.
    m_ready = false;
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
    const CHandle token(rawToken);
    DWORD length = 0;
    if (!::GetTokenInformation(token, TokenUser, m_user, sizeof m_user, &length)) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(m_user)->User.Sid;
    auto* acl = reinterpret_cast<ACL*>(m_acl);
    if (!::IsValidSid(user) || !::InitializeAcl(acl, sizeof m_acl, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, access, user) ||
        !::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    m_attributes.nLength = sizeof m_attributes;
    // The attributes point into this object, and the descriptor points to m_acl, so the object
    // must outlive their use.
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    m_ready = true;
    return true;
}
