#pragma once
// Drives a Windows program under test: starts it in a directory, finds its
// windows, reads and answers its message boxes, and waits for its end.

#include <windows.h>

#include <string>
#include <vector>

namespace quiv::test {

class ProcessDriver {
public:
    ProcessDriver() = default;
    ~ProcessDriver();  // ends the program if it still runs
    ProcessDriver(const ProcessDriver&) = delete;
    ProcessDriver& operator=(const ProcessDriver&) = delete;

    // Starts exe with the argument text in workDir (also its current directory).
    bool Start(const std::string& exe, const std::string& arguments, const std::string& workDir);

    // The program's visible launcher main window (LauncherWindow.h: by its
    // class and title, never the title alone), or null when none appeared
    // within the time.
    HWND WaitForLauncherWindow(DWORD timeoutMs) const;
    // Visible standard message boxes of the program (class "#32770").
    std::vector<HWND> MessageBoxes() const;
    HWND WaitForMessageBox(DWORD timeoutMs) const;
    // The message text of a message box.
    static std::string MessageBoxText(HWND box);
    // Answers a message box as a click on the button would.
    static void Answer(HWND box, int buttonId);

    bool WaitForExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
    bool Running() const;
    void Kill();
    DWORD ProcessId() const { return m_info.dwProcessId; }

private:
    std::vector<HWND> TopLevelWindows(const char* className, const char* title) const;
    PROCESS_INFORMATION m_info{};
};

// Whole file as text, or empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Lines of a text file without their line ends.
std::vector<std::string> ReadLines(const std::string& path);
// The part of a log line after " : ".
std::string LogText(const std::string& line);
// The log texts of QuivLauncher.log in dir.
std::vector<std::string> LauncherLogTexts(const std::string& dir);

}  // namespace quiv::test
