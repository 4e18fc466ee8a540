#pragma once
// Helpers of the window tests: pictures made in memory, pixel captures of
// windows, a plain host window that records the messages it receives, and a
// PNG writer for screenshots.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quiv::uitest {

// Pixels as 0x00RRGGBB, row by row from the top.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> data;
    std::uint32_t At(int x, int y) const { return data[std::size_t(y) * width + x]; }
    bool operator==(const Pixels& o) const { return width == o.width && height == o.height && data == o.data; }
};

constexpr std::uint32_t Rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// A 24-bit DIB section from rows of characters: '.' black, '#' white,
// 'b' RGB(0, 0, 1).
HBITMAP MakePicture(const std::vector<std::string>& rows);
// A 24-bit DIB section of the given size filled by f(x, y) -> 0x00RRGGBB.
template <class F>
HBITMAP MakePicture(int width, int height, F f);

// The pixels of a bitmap as drawn into a 32-bit surface.
Pixels BitmapPixels(HBITMAP bitmap);
// What is on the screen in the rectangle (screen coordinates).
Pixels ScreenPixels(const RECT& area);
// What a window shows in its client area, read from its own drawing surface.
Pixels WindowPixels(HWND window, const RECT& area);
Pixels Crop(const Pixels& p, const RECT& area);

// Writes 24-bit RGB pixels as a PNG file (zlib-compressed).
bool WritePng(const std::string& path, const Pixels& pixels);

// A visible top-level popup window that records the messages of interest.
class HostWindow {
public:
    HostWindow(int x, int y, int width, int height);
    ~HostWindow();
    HWND hwnd() const { return m_hWnd; }
    // wParam of the last message of this number, and how many arrived.
    WPARAM Last(UINT message) const;
    int Count(UINT message) const;
    void Reset();

private:
    static LRESULT CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND m_hWnd = nullptr;
    std::vector<std::pair<UINT, WPARAM>> m_received;
};

// Handles the messages waiting for this thread's windows.
void Pump(DWORD milliseconds = 0);

// Answers, from another thread, the next message box of this process with
// the given button, and keeps the box's text.
class MessageBoxAnswerer {
public:
    explicit MessageBoxAnswerer(int button);
    ~MessageBoxAnswerer();
    bool Answered() const { return m_answered; }
    std::string Text() const { return m_text; }

private:
    static DWORD WINAPI Run(LPVOID self);
    int m_button;
    HANDLE m_thread = nullptr;
    volatile bool m_answered = false;
    volatile bool m_stop = false;
    std::string m_text;
};

template <class F>
HBITMAP MakePicture(int width, int height, F f) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    const int stride = (width * 3 + 3) & ~3;
    auto* p = static_cast<std::uint8_t*>(bits);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = p + std::size_t(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = f(x, y);
            row[x * 3 + 0] = c & 0xFF;
            row[x * 3 + 1] = (c >> 8) & 0xFF;
            row[x * 3 + 2] = (c >> 16) & 0xFF;
        }
    }
    return bitmap;
}

}  // namespace quiv::uitest
