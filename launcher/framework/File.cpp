/*
 * Wraps one Win32 file handle. Open closes any earlier file and turns the flags into access and
 * disposition for CreateFileA; the other operations work on the handle it leaves, so they need a
 * successful Open first.
 */
#include "framework/File.h"

BOOL CFile::Open(const char* pszFileName, UINT nOpenFlags) {
    Close();
    DWORD access = GENERIC_READ;
    // The access mode sits in the low two bits; modeRead is 0 and so takes the default.
    switch (nOpenFlags & 0x3) {
        case modeWrite: access = GENERIC_WRITE; break;
        case modeReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
        default: break;
    }
    DWORD disposition = OPEN_EXISTING;
    // modeNoTruncate matters only together with modeCreate; alone it still requires an existing
    // file.
    if (nOpenFlags & modeCreate) disposition = (nOpenFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    // Others may read the file while it is open here, but not write to it.
    m_hFile = ::CreateFileA(pszFileName, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return m_hFile != INVALID_HANDLE_VALUE;
}

void CFile::Close() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        ::CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

UINT CFile::Read(void* pBuffer, UINT nCount) {
    DWORD read = 0;
    // A result of 0 can mean the end of the file or a failure.
    if (!::ReadFile(m_hFile, pBuffer, nCount, &read, nullptr)) return 0;
    return read;
}

bool CFile::Write(const void* pBuffer, UINT nCount) {
    const char* bytes = static_cast<const char*>(pBuffer);
    while (nCount > 0) {
        DWORD written = 0;
        // A call that succeeds but writes nothing counts as failure, otherwise the loop would
        // never end.
        if (!::WriteFile(m_hFile, bytes, nCount, &written, nullptr) || written == 0) return false;
        bytes += written;
        nCount -= written;
    }
    return true;
}

bool CFile::Flush() { return ::FlushFileBuffers(m_hFile) != FALSE; }

LONGLONG CFile::Seek(LONGLONG lOffset, UINT nFrom) {
    LARGE_INTEGER distance;
    distance.QuadPart = lOffset;
    LARGE_INTEGER position;
    // Any other value of nFrom counts from the beginning.
    const DWORD method = nFrom == end ? FILE_END : nFrom == current ? FILE_CURRENT : FILE_BEGIN;
    if (!::SetFilePointerEx(m_hFile, distance, &position, method)) return -1;
    return position.QuadPart;
}

LONGLONG CFile::GetLength() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(m_hFile, &size)) return -1;
    return size.QuadPart;
}
