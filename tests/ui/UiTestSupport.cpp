/*
 * Turns windows, the screen and bitmaps into plain pixel arrays that tests can compare, crop or
 * save, and gives them a window and message boxes to work with. The captures all go through one
 * copy routine, so their results share one format and can be compared with each other. The host
 * window's messages are recorded while its thread dispatches them, so a test pumps before it asks
 * for posted ones. The message box answerer works on a thread of its own, because an open box
 * blocks the thread that shows it.
 */
#include "UiTestSupport.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace quiv::uitest {

// The first row sets the width, so later rows must be at least as long. Any character other than
// '#' and 'b' gives black.
HBITMAP MakePicture(const std::vector<std::string>& rows) {
    const int height = static_cast<int>(rows.size());
    const int width = height ? static_cast<int>(rows[0].size()) : 0;
    return MakePicture(width, height, [&](int x, int y) -> std::uint32_t {
        switch (rows[y][x]) {
        case '#': return 0xFFFFFF;
        case 'b': return 0x000001;
        default: return 0;
        }
    });
}

namespace {

// Copies from a drawing context into a fresh 32-bit top-down surface.
Pixels CopyFrom(HDC source, int x, int y, int width, int height) {
    Pixels out;
    out.width = width;
    out.height = height;
    out.data.assign(std::size_t(width) * height, 0);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, and 32-bit rows have no padding, so the
    // bits match the index that At computes.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP surface = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // On failure the caller gets a black picture of the requested size, not an error.
    if (!surface) return out;
    HDC memory = ::CreateCompatibleDC(source);
    HGDIOBJ old = ::SelectObject(memory, surface);
    ::BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY);
    ::GdiFlush();
    // GDI may batch drawing calls; without the flush the bits could be read before the copy is
    // done.
    const auto* p = static_cast<const std::uint32_t*>(bits);
    // The top byte carries no colour, and clearing it keeps it from upsetting comparisons.
    for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] = p[i] & 0xFFFFFF;
    ::SelectObject(memory, old);
    ::DeleteDC(memory);
    ::DeleteObject(surface);
    return out;
}

}  // namespace

Pixels BitmapPixels(HBITMAP bitmap) {
    BITMAP bm{};
    ::GetObjectA(bitmap, sizeof bm, &bm);
    HDC source = ::CreateCompatibleDC(nullptr);
    // A bitmap can be selected into only one context at a time, so the caller must not hold it in
    // another.
    HGDIOBJ old = ::SelectObject(source, bitmap);
    Pixels p = CopyFrom(source, 0, 0, bm.bmWidth, bm.bmHeight);
    ::SelectObject(source, old);
    ::DeleteDC(source);
    return p;
}

Pixels ScreenPixels(const RECT& area) {
    HDC screen = ::GetDC(nullptr);
    Pixels p = CopyFrom(screen, area.left, area.top, area.right - area.left, area.bottom - area.top);
    ::ReleaseDC(nullptr, screen);
    return p;
}

Pixels WindowPixels(HWND window, const RECT& area) {
    HDC dc = ::GetDC(window);
    Pixels p = CopyFrom(dc, area.left, area.top, area.right - area.left, area.bottom - area.top);
    ::ReleaseDC(window, dc);
    return p;
}

Pixels Crop(const Pixels& p, const RECT& area) {
    Pixels out;
    out.width = area.right - area.left;
    out.height = area.bottom - area.top;
    // The area must lie inside the picture, as At checks no bounds; right and bottom are
    // exclusive.
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x) out.data.push_back(p.At(x, y));
    return out;
}

namespace {

void Put32(std::string& s, std::uint32_t v) {
    // PNG stores numbers with the highest byte first: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk thus
// takes 12 bytes.
void Chunk(std::string& file, const char* type, const std::string& data) {
    Put32(file, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    file += body;
    Put32(file, static_cast<std::uint32_t>(
                    ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool WritePng(const std::string& path, const Pixels& pixels) {
    std::string raw;
    // Each row is a filter byte plus three bytes per pixel, so a width of 2 takes 7 bytes.
    raw.reserve(std::size_t(pixels.height) * (pixels.width * 3 + 1));
    for (int y = 0; y < pixels.height; ++y) {
        raw.push_back('\0');  // no filter
        for (int x = 0; x < pixels.width; ++x) {
            const std::uint32_t c = pixels.At(x, y);
            raw.push_back(static_cast<char>((c >> 16) & 0xFF));
            raw.push_back(static_cast<char>((c >> 8) & 0xFF));
            raw.push_back(static_cast<char>(c & 0xFF));
        }
    }
    // This starts as the worst-case size; compress2 replaces it with the real one, to which the
    // buffer is then cut.
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                    static_cast<uLong>(raw.size()), 9) != Z_OK) {
        return false;
    }
    packed.resize(packedSize);
    std::string header;
    Put32(header, static_cast<std::uint32_t>(pixels.width));
    Put32(header, static_cast<std::uint32_t>(pixels.height));
    // The explicit length keeps the zero bytes, which would otherwise end the string.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    std::string file("\x89PNG\r\n\x1a\n", 8);
    Chunk(file, "IHDR", header);
    Chunk(file, "IDAT", packed);
    Chunk(file, "IEND", "");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // Closing comes first in the expression, so the file is closed even after a short write, and a
    // failure to flush counts too.
    return std::fclose(f) == 0 && ok;
}

HostWindow::HostWindow(int x, int y, int width, int height) {
    // A static local registers the class once, however many host windows are made.
    static const ATOM atom = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &HostWindow::Proc;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(GRAY_BRUSH));
        wc.lpszClassName = "QuivUiTestHost";
        return ::RegisterClassA(&wc);
    }();
    (void)atom;
    m_hWnd = ::CreateWindowExA(0, "QuivUiTestHost", "host", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, x, y, width,
                               height, nullptr, nullptr, ::GetModuleHandleA(nullptr), this);
    Pump(50);
}

HostWindow::~HostWindow() {
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

LRESULT CALLBACK HostWindow::Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        ::SetWindowLongPtrA(hWnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams));
    }
    // Still null for messages that arrive before WM_NCCREATE, which stores the pointer handed to
    // CreateWindowExA.
    auto* self = reinterpret_cast<HostWindow*>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    // System messages below WM_USER are not recorded.
    if (self && message >= WM_USER) self->m_received.emplace_back(message, wParam);
    return ::DefWindowProcA(hWnd, message, wParam, lParam);
}

WPARAM HostWindow::Last(UINT message) const {
    for (auto it = m_received.rbegin(); it != m_received.rend(); ++it)
        if (it->first == message) return it->second;
    // No such message; a real wParam with all bits set looks the same, and Count tells them apart.
    return static_cast<WPARAM>(-1);
}

int HostWindow::Count(UINT message) const {
    int n = 0;
    for (const auto& r : m_received) n += r.first == message;
    return n;
}

void HostWindow::Reset() { m_received.clear(); }

void Pump(DWORD milliseconds) {
    const DWORD start = ::GetTickCount();
    // The body runs at least once, so 0 drains the queue without waiting. The unsigned difference
    // survives a tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    do {
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
        if (milliseconds) ::Sleep(5);
    } while (::GetTickCount() - start < milliseconds);
}

MessageBoxAnswerer::MessageBoxAnswerer(int button) : m_button(button) {
    m_thread = ::CreateThread(nullptr, 0, &MessageBoxAnswerer::Run, this, 0, nullptr);
}

MessageBoxAnswerer::~MessageBoxAnswerer() {
    // The thread uses this object, so it is told to stop and waited for before the members go.
    m_stop = true;
    if (m_thread) {
        ::WaitForSingleObject(m_thread, 10000);
        ::CloseHandle(m_thread);
    }
}

DWORD WINAPI MessageBoxAnswerer::Run(LPVOID param) {
    auto* self = static_cast<MessageBoxAnswerer*>(param);
    const DWORD start = ::GetTickCount();
    while (!self->m_stop && ::GetTickCount() - start < 10000) {
        HWND box = nullptr;
        // Passing the previous box continues the search behind it, so a skipped dialog is not
        // found again in this pass.
        while ((box = ::FindWindowExA(nullptr, box, "#32770", nullptr)) != nullptr) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(box, &pid);
            if (pid != ::GetCurrentProcessId() || !::IsWindowVisible(box)) continue;
            char text[512] = {};
            ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
            self->m_text = text;
            self->m_answered = true;
            ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(self->m_button, BN_CLICKED), 0);
            // One object answers one box; a second box needs another answerer.
            return 0;
        }
        ::Sleep(20);
    }
    return 0;
}

}  // namespace quiv::uitest
