#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/FileReplace.h"
#include "core/LauncherWindow.h"
#include "framework/File.h"
#include "update/DownloadProgress.h"
#include "update/ListedNames.h"
#include "core/TemplateFormat.h"

namespace {

constexpr UINT kChunk = 1024;
// Used by the update worker only.
char g_abTransfer[kChunk];

// The listed name's directory under the base directory, made with one call
// (directories further up are not made).
void MakeListedDirectory(const char* baseDir, const char* name) {
    const char* slash = std::strrchr(name, '\\');
    if (slash == nullptr) return;
    char directory[256];
    const int length = std::snprintf(directory, sizeof directory, "%s\\%.*s", baseDir, static_cast<int>(slash - name), name);
    if (length > 0 && length < static_cast<int>(sizeof directory)) ::CreateDirectoryA(directory, nullptr);
}

// The received chunks go to the local file in blocks, each write a system
// call; whatever way the transfer ends (an internet exception included), what
// was received is in the file when this goes, so a patch resumes from there.
class WriteBehind {
public:
    explicit WriteBehind(CFile& file) : m_file(file) {}
    ~WriteBehind() { Flush(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    bool Write(const char* bytes, UINT count) {
        if (m_used + count > sizeof m_buffer && !Flush()) return false;
        std::memcpy(m_buffer + m_used, bytes, count);
        m_used += count;
        return true;
    }
    bool Flush() {
        const bool written = m_used == 0 || m_file.Write(m_buffer, m_used);
        m_used = 0;
        return written;
    }

private:
    CFile& m_file;
    char m_buffer[65536];
    UINT m_used = 0;
};

// The side file of a transfer, removed unless it was moved into place.
struct PartFile {
    char path[264] = {};
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (path[0] != '\0') ::DeleteFileA(path);
    }
};

}  // namespace

void LauncherWindow::OpenHttpConnection() {
    m_session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, 10000);
    m_session.SetOption(INTERNET_OPTION_CONNECT_RETRIES, 10);
    m_session.SetOption(INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, 100000);
    m_session.SetOption(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, 100000);
    if (m_pConnection != nullptr) {
        m_pConnection->Close();
        delete m_pConnection;
        m_pConnection = nullptr;
    }
    try {
        m_pConnection = m_session.GetHttpConnection(m_szHttpHost, quiv::HttpPortFromReply(m_nHttpPortValue), "", "");
    } catch (const CInternetException&) {
        ShowUpdateFailure();
        WriteLog("Diconnect UpdaterServer HTTP");
    }
}

// Internet errors are thrown to DownloadAndApplyAll; the local file closes on
// the way out and keeps what was written.
bool LauncherWindow::DownloadFile(const char* name, int index, std::int32_t size, CWnd* progressWindow,
                                  bool freshStart) {
    MakeListedDirectory(m_szBaseDir, name);
    char path[256];
    if (!BuildPath(name, path)) return false;
    // A file fetched afresh goes to a side file and replaces its target only
    // once whole: a transfer that stops must not leave a cut settings file or
    // game executable where the old one was.
    PartFile part;
    CFile file;
    std::int64_t resumeOffset = 0;
    if (freshStart) {
        if (std::snprintf(part.path, sizeof part.path, "%s.part", path) >= static_cast<int>(sizeof part.path))
            return false;
        if (!file.Open(part.path, CFile::modeCreate | CFile::modeReadWrite)) return false;
    } else {
        if (!file.Open(path, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite)) return false;
        resumeOffset = file.GetLength();
        if (resumeOffset < 0 || file.SeekToEnd() < 0) return false;
        if (resumeOffset == size) return true;
        // A partial copy longer than the file can only be a wrong one; resuming
        // it would fail on every run, so it is fetched afresh.
        if (resumeOffset > size) {
            char line[128];
            std::snprintf(line, sizeof line, "Restart DownLoad : %s", name);
            WriteLog(line);
            file.Close();
            if (!file.Open(path, CFile::modeCreate | CFile::modeReadWrite)) return false;
            resumeOffset = 0;
        }
    }
    if (m_pConnection == nullptr) return false;

    char object[512];
    if (!quiv::BuildRequestPath(name, object, sizeof object)) return false;
    delete m_pHttpFile;
    m_pHttpFile = nullptr;
    // No cached copy: a file of the same name may change from one release to
    // the next, and a big patch would be stored twice.
    m_pHttpFile = m_pConnection->OpenRequest(
        "GET", object, nullptr, 1, nullptr, nullptr,
        INTERNET_FLAG_EXISTING_CONNECT | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE);
    m_pHttpFile->SendRequest();
    DWORD status = 0;
    m_pHttpFile->QueryInfoStatusCode(status);
    if (status != 200) {
        char text[quiv::kMessageTextSize];
        quiv::FormatTemplate(text, sizeof text, MessageTable[8]);
        AfxMessageBox(text, MB_OK);
        m_pHttpFile->Close();
        WriteLog("Not Found Updater File");
        return false;
    }
    if (m_bCancel) {
        WriteLog("Cancel!!!");
        m_pHttpFile->Close();
        return false;
    }
    if (resumeOffset > 0) m_pHttpFile->Seek(resumeOffset, CHttpFile::current);
    if (!TransferResponse(*m_pHttpFile, file, resumeOffset, name, index, size, progressWindow)) return false;
    if (freshStart) {
        if (!quiv::ReplaceFileAtomically(part.path, path)) return false;
        part.path[0] = '\0';
    }
    return true;
}

bool LauncherWindow::TransferResponse(CHttpFile& request, CFile& file, std::int64_t position, const char* name,
                                      int index, std::int32_t size, CWnd* progressWindow) {
    // A progress message that would show what the last one showed is not
    // sent: each costs a round trip to the window's thread, which under Wine
    // takes longer than the 1024 bytes it reports take to arrive.
    bool sent = false;
    quiv::PackedProgress last{0, 0};
    WriteBehind output(file);
    for (;;) {
        if (m_bCancel) {
            WriteLog("Updater Cancel!!!!");
            request.Close();
            return false;
        }
        const UINT n = request.Read(g_abTransfer, kChunk);
        if (!output.Write(g_abTransfer, n)) return false;
        position += n;
        m_nDoneBytes += static_cast<std::int32_t>(n);
        quiv::RateWindow rate{m_nRateBytes, m_nWindowBytes, m_dwWindowStart};
        quiv::CountReceived(rate, n, ::GetTickCount());
        m_nRateBytes = rate.rateBytes;
        m_nWindowBytes = rate.windowBytes;
        m_dwWindowStart = rate.windowStart;
        const quiv::PackedProgress progress = quiv::PackProgress(
            quiv::ComputeProgress(m_nDoneBytes, m_nTotalBytes, position, size, m_nRateBytes), index);
        if (!sent || progress.wparam != last.wparam || progress.lparam != last.lparam) {
            progressWindow->SendMessage(WM_UPDATE_PROGRESS, progress.wparam, progress.lparam);
            sent = true;
            last = progress;
        }
        // A response that runs past the listed size is not this file; it must
        // not fill the disk either.
        if (position > size) return false;
        if (n == kChunk) continue;
        // A short read ends the response only at the listed size or when
        // nothing came: a slow server's data can arrive in smaller pieces.
        if (n > 0 && position < size) continue;
        if (position != size || !output.Flush()) return false;
        request.Close();
        file.Close();
        return true;
    }
}
