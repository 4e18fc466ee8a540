#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/LauncherApp.h"
#include "archive/ArchiveVerify.h"
#include "archive/ResourceArchive.h"
#include "core/FileReplace.h"
#include "core/LauncherWindow.h"
#include "core/SettingsFile.h"
#include "core/TemplateFormat.h"
#include "update/ListedNames.h"
#include "update/UpdateMessages.h"

namespace {

// A listed name for the log: control characters shown as '?', so that a
// hostile name cannot forge log lines.
void LogSafeName(const char* name, char (&out)[96]) {
    std::size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof out; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        out[i] = (c < 32 || c == 127) ? '?' : name[i];
    }
    out[i] = '\0';
}

}  // namespace

// A patch is merged only when it is whole: every listing walks and every
// entry inflates to exactly its recorded size.
bool LauncherWindow::CheckPatchArchive(const char* path) {
    ResourceArchive patch;
    const bool sound = patch.Open(path) && quiv::archive::VerifyArchive(patch, nullptr).problems == 0;
    patch.Close();
    return sound;
}

// Names from the server are outside input. The whole list is checked before
// anything is fetched, so a refused name changes no file.
bool LauncherWindow::CheckListedNames() {
    for (std::int32_t i = 0; i < m_nFileCount; ++i) {
        const UpdateFileEntry& entry = m_pFileList[i];
        quiv::NameVerdict verdict = quiv::NameVerdict::Accepted;
        if (entry.nSize != 0) {
            verdict = quiv::CheckListedName(entry.szName);
        } else {
            // A version marker is no path, only a value for "win.ini": it just
            // must not break the line it is written on.
            for (const char* p = entry.szName; *p; ++p)
                if (static_cast<unsigned char>(*p) < 32 || *p == 127) verdict = quiv::NameVerdict::ControlCharacter;
        }
        if (verdict != quiv::NameVerdict::Accepted) {
            char shown[96];
            LogSafeName(entry.szName, shown);
            char line[256];
            std::snprintf(line, sizeof line, "Refused File Name : %s (%s)", shown, quiv::DescribeNameVerdict(verdict));
            WriteLog(line);
            return false;
        }
    }
    return true;
}

bool LauncherWindow::DownloadAndApplyAll(CWnd* progressWindow) {
    m_dwWindowStart = ::GetTickCount();
    const std::int32_t savedServerVersion = m_nCurrentVersion;
    WriteLog("DownLoad");
    if (!CheckListedNames()) return false;
    char line[256];
    std::int32_t i = 0;
    try {
        for (; i < m_nFileCount; ++i) {
            const UpdateFileEntry& entry = m_pFileList[i];
            if (entry.nSize == 0) {
                WriteLog("VerSion Up1");
                WriteWinIniVersion(entry.szName);
            } else {
                std::snprintf(line, sizeof line, "Down Loading %s", entry.szName);
                WriteLog(line);
                const bool patch = quiv::IsPatchArchive(entry.szName);
                if (!DownloadFile(entry.szName, i, entry.nSize, progressWindow, !patch)) {
                    std::snprintf(line, sizeof line, "DownLoad Failed : %s", entry.szName);
                    WriteLog(line);
                    return false;
                }
                if (patch) {
                    if (!ApplyPatchArchive(entry.szName)) return false;
                    m_nCurrentVersion = quiv::PatchArchiveNumber(entry.szName);
                    WriteSettingsVersion(m_nCurrentVersion - 1);
                } else {
                    ApplyDownloadedFile(entry.szName);
                }
            }
            if (m_bCancel) return false;
        }
    } catch (const CInternetException& e) {
        std::snprintf(line, sizeof line, "DownLoad Failed2 : %s", m_pFileList[i].szName);
        WriteLog(line);
        ShowInternetError(m_pFileList[i].szName, e.m_dwError);
        return false;
    }

    delete[] m_pFileList;
    m_pFileList = nullptr;
    char number[16];
    std::snprintf(number, sizeof number, "%d", m_nCurrentVersion);
    WriteWinIniVersion(number);
    char text[quiv::kStatusTextSize];
    quiv::FormatTemplate(text, sizeof text, MessageTable[17]);
    SetStatusText(text);
    m_progress.SetBarPosition(100);
    m_bUpdateDone = 1;
    if (m_nCurrentVersion == 346) {
        char path[256];
        if (BuildPath(quiv::kSettingsFileName, path))
            ::WritePrivateProfileStringA(quiv::kSettingsSection, "sysmouse", "1", path);
    }
    WriteSettingsVersion(savedServerVersion);
    WriteLog("Save VerSion2");
    m_nInstalledVersion = savedServerVersion;
    if (theApp.m_nGameArgument != -1) StartGame();
    return true;
}

// The special names, by the first rule that matches. The moves replace the
// target in one step: a crash between a delete and a rename would leave no
// game executable at all.
void LauncherWindow::ApplyDownloadedFile(const char* name) {
    char downloaded[256], target[256];
    if (!BuildPath(name, downloaded)) return;
    switch (quiv::RuleForFile(name)) {
        case quiv::FileRule::GameExecutable:
            if (std::strcmp(name, "_____brask.exe") != 0 && BuildPath("_____brask.exe", target))
                quiv::ReplaceFileAtomically(downloaded, target);
            break;
        case quiv::FileRule::DataFile:
            if (std::strcmp(name, "VeltoBrask.dat") != 0 && BuildPath("VeltoBrask.dat", target))
                quiv::ReplaceFileAtomically(downloaded, target);
            break;
        case quiv::FileRule::SettingsFile:
            CheckSettingsFile();
            break;
        case quiv::FileRule::Plain:
            break;
    }
}

void LauncherWindow::ShowInternetError(const char* name, DWORD error) {
    char joined[quiv::kMessageTextSize];
    quiv::JoinMessageLines(joined, MessageTable[4], MessageTable[5], MessageTable[6], MessageTable[7]);
    char text[quiv::kMessageTextSize];
    quiv::FormatTemplate(text, sizeof text, joined, name, error);
    AfxMessageBox(text, MB_OK);
}

bool LauncherWindow::ApplyPatchArchive(const char* name) {
    char text[quiv::kStatusTextSize];
    quiv::FormatTemplate(text, sizeof text, MessageTable[9], name);
    SetStatusText(text);
    char patchPath[256], mainPath[256];
    if (!BuildPath(name, patchPath) || !BuildPath("Main.cvf", mainPath)) return false;
    // A damaged patch would leave "main.cvf" half merged and, kept, be merged
    // again on every run: it is checked whole first, and deleted when it fails
    // so that the next run fetches it again.
    if (!CheckPatchArchive(patchPath)) {
        char line[256];
        std::snprintf(line, sizeof line, "Damaged Patch : %s", name);
        WriteLog(line);
        ::DeleteFileA(patchPath);
        quiv::FormatTemplate(text, sizeof text, MessageTable[1]);
        SetStatusText(text);
        return false;
    }
    if (!m_archive.Open(patchPath)) {
        quiv::FormatTemplate(text, sizeof text, MessageTable[1]);
        SetStatusText(text);
        return false;
    }
    if (!m_archive.MergeInto(mainPath)) {
        quiv::FormatTemplate(text, sizeof text, MessageTable[2]);
        SetStatusText(text);
        m_archive.Close();
        return false;
    }
    m_archive.Close();
    ::DeleteFileA(patchPath);
    return true;
}

void LauncherWindow::WriteSettingsVersion(std::int32_t version) {
    char path[256], value[16];
    if (!BuildPath(quiv::kSettingsFileName, path)) return;
    std::snprintf(value, sizeof value, "%d", version);
    ::WritePrivateProfileStringA(quiv::kSettingsSection, "version", value, path);
}

void LauncherWindow::WriteWinIniVersion(const char* text) {
    ::WritePrivateProfileStringA(quiv::kSettingsSection, "Version", text, "win.ini");
}
