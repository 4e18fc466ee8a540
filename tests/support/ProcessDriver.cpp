#include "ProcessDriver.h"

#include "LauncherWindow.h"

#include <fstream>
#include <sstream>

namespace quiv::test {

// Kill needs the process handle, so it must come before the handles are closed.
ProcessDriver::~ProcessDriver() {
    if (Running()) Kill();
    if (m_info.hThread) ::CloseHandle(m_info.hThread);
    if (m_info.hProcess) ::CloseHandle(m_info.hProcess);
}

bool ProcessDriver::Start(const std::string& exe, const std::string& arguments, const std::string& workDir) {
    // Quoted so that a path with spaces stays one argument.
    std::string commandLine = "\"" + exe + "\"";
    if (!arguments.empty()) commandLine += " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    return ::CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            workDir.c_str(), &startup, &m_info) != FALSE;
}

namespace {

struct WindowSearch {
    DWORD pid;
    const char* className;
    const char* title;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectWindow(HWND hWnd, LPARAM param) {
    auto* s = reinterpret_cast<WindowSearch*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hWnd, &pid);
    // TRUE moves on to the next window; FALSE would end the enumeration.
    if (pid != s->pid || !::IsWindowVisible(hWnd)) return TRUE;
    char text[256] = {};
    // A null class name or title lets every window pass that test.
    if (s->className) {
        ::GetClassNameA(hWnd, text, sizeof text);
        if (std::string(text) != s->className) return TRUE;
    }
    if (s->title) {
        ::GetWindowTextA(hWnd, text, sizeof text);
        if (std::string(text) != s->title) return TRUE;
    }
    s->found.push_back(hWnd);
    return TRUE;
}

}  // namespace

std::vector<HWND> ProcessDriver::TopLevelWindows(const char* className, const char* title) const {
    WindowSearch search{m_info.dwProcessId, className, title, {}};
    ::EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND ProcessDriver::WaitForLauncherWindow(DWORD timeoutMs) const {
    const DWORD start = ::GetTickCount();
    do {
        const std::vector<HWND> windows = TopLevelWindows(kLauncherWindowClass, kLauncherWindowTitle);
        if (!windows.empty()) return windows.front();
        ::Sleep(50);
    } while (::GetTickCount() - start < timeoutMs);
    return nullptr;
}

std::vector<HWND> ProcessDriver::MessageBoxes() const { return TopLevelWindows(kMessageBoxClass, nullptr); }

HWND ProcessDriver::WaitForMessageBox(DWORD timeoutMs) const {
    const DWORD start = ::GetTickCount();
    do {
        const std::vector<HWND> boxes = MessageBoxes();
        if (!boxes.empty()) return boxes.front();
        ::Sleep(50);
    } while (::GetTickCount() - start < timeoutMs);
    return nullptr;
}

std::string ProcessDriver::MessageBoxText(HWND box) {
    // The message is the static control with id 0xFFFF.
    char text[1024] = {};
    ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    return text;
}

// Posts the message and returns at once, so the box may still be open afterwards.
void ProcessDriver::Answer(HWND box, int buttonId) {
    ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(box, buttonId)));
}

// False also when nothing was started; exitCode is written only after the process has ended.
bool ProcessDriver::WaitForExit(DWORD timeoutMs, DWORD* exitCode) {
    if (!m_info.hProcess) return false;
    if (::WaitForSingleObject(m_info.hProcess, timeoutMs) != WAIT_OBJECT_0) return false;
    if (exitCode) ::GetExitCodeProcess(m_info.hProcess, exitCode);
    return true;
}

bool ProcessDriver::Running() const {
    return m_info.hProcess && ::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT;
}

void ProcessDriver::Kill() {
    // TerminateProcess does not wait for the end, hence the wait of up to 5 seconds after it.
    if (!m_info.hProcess) return;
    ::TerminateProcess(m_info.hProcess, 99);
    ::WaitForSingleObject(m_info.hProcess, 5000);
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(path));
    for (std::string line; std::getline(in, line);) {
        // The file is read in binary mode, so the CR of a CR LF is still there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Cuts at the first separator, so "a : b : c" gives "b : c"; a line without one is returned whole.
std::string LogText(const std::string& line) {
    const std::size_t at = line.find(" : ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

std::vector<std::string> LauncherLogTexts(const std::string& dir) {
    std::vector<std::string> texts;
    for (const std::string& line : ReadLines(dir + "\\QuivLauncher.log")) texts.push_back(LogText(line));
    return texts;
}

}  // namespace quiv::test
