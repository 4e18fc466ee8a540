// Code pages through iconv: the publisher's side is UTF-8, whatever the
// locale, as release trees are made on.
#include <cerrno>
#include <iconv.h>

#include "CodePage.h"

namespace quiv::tools {

struct CodePage::Converter {
    iconv_t handle = reinterpret_cast<iconv_t>(-1);
    ~Converter() {
        if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
    }
    bool Run(std::string_view in, std::string& out) const {
        out.clear();
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
        char* from = const_cast<char*>(in.data());
        std::size_t left = in.size();
        char buffer[256];
        while (left > 0) {
            char* to = buffer;
            std::size_t room = sizeof buffer;
            const std::size_t result = iconv(handle, &from, &left, &to, &room);
            out.append(buffer, static_cast<std::size_t>(to - buffer));
            if (result == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
        }
        char* to = buffer;
        std::size_t room = sizeof buffer;
        if (iconv(handle, nullptr, nullptr, &to, &room) == static_cast<std::size_t>(-1)) return false;
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        return true;
    }
};

namespace {

std::string IconvName(int number) {
    if (number == 65001) return "UTF-8";
    if (number == 20127) return "ASCII";
    return "CP" + std::to_string(number);
}

}  // namespace

bool CodePage::Convert(const Converter& converter, std::string_view in, std::string& out) {
    return converter.Run(in, out);
}

CodePage::CodePage() = default;
CodePage::~CodePage() = default;

bool CodePage::Open(int number, std::string& error) {
    const std::string name = IconvName(number);
    auto toGame = std::make_unique<Converter>();
    auto toHost = std::make_unique<Converter>();
    toGame->handle = iconv_open(name.c_str(), "UTF-8");
    toHost->handle = iconv_open("UTF-8", name.c_str());
    if (toGame->handle == reinterpret_cast<iconv_t>(-1) || toHost->handle == reinterpret_cast<iconv_t>(-1)) {
        error = "code page " + std::to_string(number) + " is not one this system can convert (iconv knows no " + name +
                "; see iconv -l)";
        return false;
    }
    m_number = number;
    m_toGame = std::move(toGame);
    m_toHost = std::move(toHost);
    return true;
}

}  // namespace quiv::tools
