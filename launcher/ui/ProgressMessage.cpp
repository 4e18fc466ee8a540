#include "ui/ProgressMessage.h"

#include <cstring>

namespace quiv {

bool ProgressMessage::Pack(const ProgressReport& report, std::uint32_t& wparam, std::uint32_t& lparam) {
    const PackedProgress packed = PackProgress(ShownProgress(report), report.fileIndex);
    if (m_sent && packed.wparam == m_last.wparam && packed.lparam == m_last.lparam) return false;
    m_sent = true;
    m_last = packed;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_nameIndex != report.fileIndex) {
            m_nameIndex = report.fileIndex;
            m_name = report.fileName ? report.fileName : "";
        }
    }
    wparam = packed.wparam;
    lparam = packed.lparam;
    return true;
}

ProgressMessage::Shown ProgressMessage::Show(std::uint32_t wparam, std::uint32_t lparam) {
    const UnpackedProgress progress = UnpackProgress(wparam, lparam);
    std::string name;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_nameIndex >= 0 && (m_nameIndex & 0xFFFF) == progress.fileIndex) name = m_name;
    }
    Shown shown;
    shown.barPercent = progress.totalPercent;
    FormatProgressText(name.c_str(), progress.filePercent, progress.minutes100, shown.text, sizeof shown.text);
    // One message comes per block shown; repainting an unchanged line for
    // each would cost more than the transfer.
    if (m_lastText != shown.text) {
        m_lastText = shown.text;
        shown.textChanged = true;
    }
    return shown;
}

}  // namespace quiv
