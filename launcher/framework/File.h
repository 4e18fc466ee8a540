#pragma once
// CFile: a local file over the Win32 file API, closed when the object goes.
// Operations report failure by their result; nothing throws.

#include <windows.h>

class CFile {
public:
    // Open flags, combined with |: one access mode, optionally modeCreate
    // (create, emptying an existing file unless modeNoTruncate is given too).
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        modeCreate = 0x0100,
        modeNoTruncate = 0x0200,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    CFile() = default;
    ~CFile() { Close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    BOOL Open(const char* pszFileName, UINT nOpenFlags);
    void Close();
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

    UINT Read(void* pBuffer, UINT nCount);
    // False when not every byte was written (a full disk, a lost handle).
    bool Write(const void* pBuffer, UINT nCount);
    bool Flush();
    // -1 when the position or length cannot be had.
    LONGLONG Seek(LONGLONG lOffset, UINT nFrom);
    LONGLONG SeekToEnd() { return Seek(0, end); }
    LONGLONG GetLength() const;

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};
