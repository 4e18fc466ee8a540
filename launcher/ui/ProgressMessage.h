#pragma once
// The update's progress on its way from the worker to the main window's
// thread: the worker's report packed into the two parameters of
// WM_UPDATE_PROGRESS (DownloadProgress.h says how), sent only when it would
// show something new, and turned back into the bar position and the status
// line on the window's thread. The message carries the file's index in 16
// bits; the listed name travels beside it, kept here, so a list of any
// length shows its names.
//
// Threads: Pack is called by the worker, Show by the window's thread while
// the worker waits in SendMessage or at any other time (a message posted by
// anyone); the name is handed over under the lock.

#include <cstdint>
#include <mutex>
#include <string>

#include "core/TemplateFormat.h"
#include "update/DownloadProgress.h"

namespace quiv {

class ProgressMessage {
public:
    // False when the message would show what the last one showed: each
    // costs a round trip to the window's thread.
    bool Pack(const ProgressReport& report, std::uint32_t& wparam, std::uint32_t& lparam);

    struct Shown {
        int barPercent = 0;
        bool textChanged = false;  // false: the status line already shows text
        char text[kStatusTextSize] = {};
    };
    // What a message shows. An index that is not the last reported file's
    // shows no name.
    Shown Show(std::uint32_t wparam, std::uint32_t lparam);

private:
    std::mutex m_lock;
    bool m_sent = false;         // worker
    PackedProgress m_last{0, 0};  // worker
    int m_nameIndex = -1;        // under m_lock
    std::string m_name;          // under m_lock
    std::string m_lastText;      // window's thread
};

}  // namespace quiv
