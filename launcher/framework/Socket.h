#pragma once
// CSocketHandle: one owner of a Windows Sockets socket, closed with
// closesocket when it goes. Detach hands it over (to a link that shares it
// between threads under its own rules).

#include <winsock2.h>

class CSocketHandle {
public:
    CSocketHandle() = default;
    explicit CSocketHandle(SOCKET socket) : m_socket(socket) {}
    ~CSocketHandle() { Close(); }
    CSocketHandle(const CSocketHandle&) = delete;
    CSocketHandle& operator=(const CSocketHandle&) = delete;

    void Attach(SOCKET socket) {
        Close();
        m_socket = socket;
    }
    SOCKET Detach() {
        const SOCKET socket = m_socket;
        m_socket = INVALID_SOCKET;
        return socket;
    }
    void Close() {
        if (m_socket != INVALID_SOCKET) ::closesocket(Detach());
    }
    SOCKET Get() const { return m_socket; }
    operator SOCKET() const { return m_socket; }  // NOLINT: passed to the socket calls as it is
    explicit operator bool() const { return m_socket != INVALID_SOCKET; }

private:
    SOCKET m_socket = INVALID_SOCKET;
};
