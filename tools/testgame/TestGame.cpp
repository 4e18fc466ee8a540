// A stand-in for the game client, for tests and the demo. Started by the
// launcher as "_____Brask.exe <launch token> <version> <game argument>", it
// does what the game does at start: checks the launch token, opens its window
// "Velto Brask", asks the launcher (window "QuivUpdater") for the tokens,
// reads and decodes them from the shared block when the launcher says they
// are ready, and tells the launcher to close. What it received goes into
// TestGameReport.txt beside the executable.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "QuivBuildConfig.h"
#include "app/TokenScrambler.h"

namespace {

// WM_USER is 1024, so these three are 1029, 1030 and 1031. The numbers are the protocol with the
// launcher and must match on both sides.
constexpr UINT WM_GAME_TOKEN_REQUEST = WM_USER + 5;
constexpr UINT WM_GAME_TOKEN_READY = WM_USER + 6;
constexpr UINT WM_GAME_CLOSE_LAUNCHER = WM_USER + 7;
constexpr LRESULT kReadyResult = 0x600D;
// The block holds token 1 in bytes 0 to 11 and token 2 in bytes 12 to 23; the remaining 104 bytes
// are the tail that is expected to be zero.
constexpr int kBlockSize = 128;
constexpr int kTokenSize = 12;

// Filled by the window procedure and read by WinMain. Both run on the same thread, so no lock is
// needed.
struct Received {
    int readyCount = 0;
    bool blockOpened = false;
    bool tailZero = false;
    unsigned char token1[kTokenSize] = {};
    unsigned char token2[kTokenSize] = {};
} g_received;

// Stops at the first zero byte and escapes whatever is not printable ASCII. The backslash is
// escaped too, so an escape in the report cannot be confused with token text: bytes 41 5C 0A 00
// become A\x5C\x0A.
std::string Printable(const unsigned char (&token)[kTokenSize]) {
    std::string text;
    for (unsigned char c : token) {
        if (c == 0) break;
        if (c >= 32 && c < 127 && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

// Shows all 12 bytes as 24 digits, including those after a zero byte, which Printable leaves out.
std::string Hex(const unsigned char (&token)[kTokenSize]) {
    std::string text;
    for (unsigned char c : token) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", c);
        text += pair;
    }
    return text;
}

void ReadSharedBlock() {
    // Counted before the block is opened, so the report can tell "no message came" from "a message
    // came but the block was missing".
    ++g_received.readyCount;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "SHARE_CLIENT_UPDATER");
    if (mapping == nullptr) return;
    if (const unsigned char* view =
            static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kBlockSize))) {
        g_received.blockOpened = true;
        // The view is mapped for reading only and Unscramble works in place, so the tokens are
        // copied out first and decoded after the view is released.
        std::memcpy(g_received.token1, view, kTokenSize);
        std::memcpy(g_received.token2, view + kTokenSize, kTokenSize);
        g_received.tailZero = true;
        // Runs over bytes 24 to 127; one byte other than zero makes the result false for good.
        for (int i = 2 * kTokenSize; i < kBlockSize; ++i) g_received.tailZero = g_received.tailZero && view[i] == 0;
        UnmapViewOfFile(view);
        g_tokenScrambler.Unscramble(g_received.token1, kTokenSize);
        g_tokenScrambler.Unscramble(g_received.token2, kTokenSize);
    }
    CloseHandle(mapping);
}

LRESULT CALLBACK GameWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_GAME_TOKEN_READY:
            ReadSharedBlock();
            // This value goes back to whoever sent the message.
            return kReadyResult;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            // BeginPaint also marks the window as drawn; without it Windows would keep sending
            // WM_PAINT.
            HDC dc = BeginPaint(window, &paint);
            RECT area;
            GetClientRect(window, &area);
            DrawTextA(dc, "Velto Brask (test game)", -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            EndPaint(window, &paint);
            return 0;
        }
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

std::string ReportPath() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (char* slash = std::strrchr(path, '\\')) slash[1] = '\0';
    return std::string(path) + "TestGameReport.txt";
}

void WriteReport(const std::string& text) {
    // Mode "w" replaces the old report, so callers pass the whole text so far, not just the new
    // lines.
    if (std::FILE* file = std::fopen(ReportPath().c_str(), "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

// The three arguments, split at spaces like the launcher writes them.
int SplitArguments(char* text, char* (&argv)[4]) {
    int count = 0;
    // strtok puts zeros into text and the pointers refer into it, so text must outlive argv. Runs
    // of spaces count as one, and anything after a fourth word is ignored.
    for (char* p = std::strtok(text, " "); p != nullptr && count < 4; p = std::strtok(nullptr, " ")) argv[count++] = p;
    return count;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    // Copied first, because SplitArguments cuts up commandLine and the report shows it whole.
    std::string commandText = commandLine ? commandLine : "";
    char* argv[4] = {};
    const int argc = SplitArguments(commandLine, argv);
    std::string report = "command line: " + commandText + "\n";
    // The count is tested first, since argv[0] is null when the command line is empty. Each early
    // exit writes its report and has its own code: 2 here, 3 without a window, 4 without a
    // launcher.
    if (argc < 3 || std::strcmp(argv[0], quiv::build::kLaunchToken) != 0) {
        WriteReport(report + "launch token: refused\n");
        return 2;
    }
    report += "launch token: accepted\n";
    report += std::string("version: ") + argv[1] + "\n";
    report += std::string("game argument: ") + argv[2] + "\n";

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = GameWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = "VeltoBraskTestGame";
    RegisterClassA(&windowClass);
    // The window has to exist before the tokens are requested, as the ready message is sent to it.
    HWND window = CreateWindowA("VeltoBraskTestGame", "Velto Brask", WS_OVERLAPPEDWINDOW, 200, 200, 360, 160, nullptr,
                                nullptr, instance, nullptr);
    if (window == nullptr) {
        WriteReport(report + "window: not created\n");
        return 3;
    }
    ShowWindow(window, showCommand);
    UpdateWindow(window);

    HWND launcher = nullptr;
    // Up to 100 tries with 100 ms between them, so about ten seconds for the launcher's window to
    // appear. It is looked up by title alone, whatever its class.
    for (int attempt = 0; attempt < 100 && launcher == nullptr; ++attempt) {
        launcher = FindWindowA(nullptr, "QuivUpdater");
        if (launcher == nullptr) Sleep(100);
    }
    if (launcher == nullptr) {
        WriteReport(report + "launcher window: not found\n");
        DestroyWindow(window);
        return 4;
    }
    // The launcher answers 1029 by sending 1030 to this window while this
    // send waits; the window procedure reads the block then.
    const LRESULT requestResult = SendMessageA(launcher, WM_GAME_TOKEN_REQUEST, 0, 0);
    char line[160];
    std::snprintf(line, sizeof line, "token request result: %s\n", requestResult == kReadyResult ? "ready" : "none");
    report += line;
    // The message count and the request result are reported separately, as a ready message can
    // arrive even if the launcher returns some other value.
    std::snprintf(line, sizeof line, "token ready messages: %d\n", g_received.readyCount);
    report += line;
    report += std::string("shared block: ") + (g_received.blockOpened ? "opened" : "missing") + "\n";
    // Without the block the token arrays still hold their initial zeros, which would look like
    // received tokens.
    if (g_received.blockOpened) {
        report += "token1: " + Printable(g_received.token1) + "\n";
        report += "token1 hex: " + Hex(g_received.token1) + "\n";
        report += "token2: " + Printable(g_received.token2) + "\n";
        report += "token2 hex: " + Hex(g_received.token2) + "\n";
        report += std::string("block tail: ") + (g_received.tailZero ? "zero" : "not zero") + "\n";
    }
    // Written before the close message, because SendMessageA returns only when the launcher has
    // handled it. The second write adds the last line, so its presence shows that the call came
    // back.
    WriteReport(report);
    SendMessageA(launcher, WM_GAME_CLOSE_LAUNCHER, 0, 0);
    report += "close sent: yes\n";
    WriteReport(report);

    // Handles what is already queued without waiting for more; the test game then ends by itself
    // instead of running a message loop.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    DestroyWindow(window);
    return 0;
}
