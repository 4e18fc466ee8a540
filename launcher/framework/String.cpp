/*
 * Holds the CString parts that write through a raw buffer: printf-style formatting and direct
 * access for APIs that fill text.
 */
#include "framework/String.h"

#include <cstdio>
#include <cstring>
#include <vector>

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the second
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        m_text.clear();
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    // The text is replaced only now, so an argument may point into this same string.
    m_text.assign(buffer.data(), static_cast<std::size_t>(length));
}

char* CString::GetBuffer(int minLength) {
    if (minLength > GetLength()) m_text.resize(static_cast<std::size_t>(minLength));
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength) {
    if (newLength < 0) newLength = static_cast<int>(std::strlen(m_text.c_str()));
    // Only ever shortens; a length beyond the current one is ignored.
    if (newLength < GetLength()) m_text.resize(static_cast<std::size_t>(newLength));
}
