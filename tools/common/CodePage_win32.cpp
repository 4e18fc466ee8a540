// Code pages through the Windows conversions: the publisher's side is the
// system's ANSI code page, which the tool's file names are passed in.
#include <windows.h>

#include <vector>

#include "CodePage.h"

namespace quiv::tools {

struct CodePage::Converter {
    UINT from = CP_ACP;
    UINT to = CP_ACP;

    static bool ToWide(UINT codePage, std::string_view in, std::wstring& wide) {
        wide.clear();
        if (in.empty()) return true;
        const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                                               nullptr, 0);
        if (length <= 0) return false;
        wide.resize(static_cast<std::size_t>(length));
        return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), &wide[0],
                                   length) == length;
    }
    static bool FromWide(UINT codePage, const std::wstring& wide, std::string& out) {
        out.clear();
        if (wide.empty()) return true;
        // No best fit: a character without its own spelling is refused, not
        // replaced by a look-alike.
        const bool utf = codePage == CP_UTF8;
        BOOL defaulted = FALSE;
        const DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
        const int length = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                               nullptr, utf ? nullptr : &defaulted);
        if (length <= 0 || defaulted) return false;
        out.resize(static_cast<std::size_t>(length));
        return WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), &out[0], length,
                                   nullptr, utf ? nullptr : &defaulted) == length &&
               !defaulted;
    }
    bool Run(std::string_view in, std::string& out) const {
        std::wstring wide;
        return ToWide(from, in, wide) && FromWide(to, wide, out);
    }
};

bool CodePage::Convert(const Converter& converter, std::string_view in, std::string& out) {
    return converter.Run(in, out);
}

CodePage::CodePage() = default;
CodePage::~CodePage() = default;

bool CodePage::Open(int number, std::string& error) {
    if (!IsValidCodePage(static_cast<UINT>(number))) {
        error = "code page " + std::to_string(number) + " is not installed on this system";
        return false;
    }
    m_number = number;
    m_toGame = std::make_unique<Converter>(Converter{CP_ACP, static_cast<UINT>(number)});
    m_toHost = std::make_unique<Converter>(Converter{static_cast<UINT>(number), CP_ACP});
    return true;
}

}  // namespace quiv::tools
