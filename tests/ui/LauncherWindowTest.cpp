// The launcher's windows as the player sees them: QuivUpdater.exe started
// under Wine from a folder of its own, with an update server that accepts the
// connection and stays silent, so the launcher waits with its windows up.
// The screen is read back and compared with the launcher's own pictures; a
// screenshot of each start is kept as a test artifact.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "ProcessDriver.h"
#include "TempDir.h"
#include "UiTestSupport.h"
#include "app/TokenScrambler.h"
#include "archive/ResourceArchive.h"
#include "resources/resource.h"

namespace {

using namespace quiv::uitest;
using quiv::test::ProcessDriver;

constexpr UINT kNewsDockState = WM_USER + 100;

// Accepts connections on the update server's port and never answers.
class SilentServer {
public:
    SilentServer() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL reuse = TRUE;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(3115);
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(m_listener, 4) == 0;
    }
    ~SilentServer() {
        ::closesocket(m_listener);
        ::WSACleanup();
    }
    bool Listening() const { return m_listening; }

private:
    SOCKET m_listener = INVALID_SOCKET;
    bool m_listening = false;
};

// The launcher's pictures, read from its executable.
class LauncherPictures {
public:
    explicit LauncherPictures(const std::string& exe)
        : m_module(::LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~LauncherPictures() {
        if (m_module) ::FreeLibrary(m_module);
    }
    Pixels Get(UINT id) const {
        HBITMAP bitmap = static_cast<HBITMAP>(
            ::LoadImageA(m_module, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
        Pixels p = bitmap ? BitmapPixels(bitmap) : Pixels{};
        if (bitmap) ::DeleteObject(bitmap);
        return p;
    }

private:
    HMODULE m_module;
};

// Largest difference of one colour channel; pictures of fewer bits per pixel
// may be widened a little differently on the way to the screen.
int Difference(const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height) return 256;
    int worst = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        for (int shift = 0; shift <= 16; shift += 8) {
            const int d = std::abs(int((a.data[i] >> shift) & 0xFF) - int((b.data[i] >> shift) & 0xFF));
            worst = std::max(worst, d);
        }
    }
    return worst;
}

// The launcher's message table as the archive "main.cvf" holds it: slot 13
// is the first status text, slot 10 the one once the update server answers.
bool WriteMessageTable(const std::string& archivePath, const char* entryName, const std::string& status) {
    const std::string text = "// status texts of the window test\n10\t" + status + "\n13\t" + status + "\n";
    uLongf packedSize = ::compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> packed(packedSize);
    if (::compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
                    static_cast<uLong>(text.size()), 9) != Z_OK) {
        return false;
    }
    ResourceArchive archive;
    const bool ok = ResourceArchive::Create(archivePath.c_str()) && archive.Open(archivePath.c_str()) &&
                    archive.AddFile(entryName, packed.data(), static_cast<std::int32_t>(packedSize),
                                    static_cast<std::int32_t>(text.size()));
    archive.Close();
    return ok;
}

// Text in the code page the launcher's tables are written in.
std::string Cp949(const wchar_t* text) {
    char bytes[512] = {};
    ::WideCharToMultiByte(949, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
    return bytes;
}

RECT Offset(const RECT& r, POINT origin) {
    return {r.left + origin.x, r.top + origin.y, r.right + origin.x, r.bottom + origin.y};
}

struct EnumSearch {
    DWORD pid;
    HWND exclude;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectDialogs(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<EnumSearch*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    char cls[64] = {};
    ::GetClassNameA(hwnd, cls, sizeof cls);
    if (pid == search->pid && hwnd != search->exclude && ::IsWindowVisible(hwnd) && _stricmp(cls, "QuivDialog") == 0) {
        search->found.push_back(hwnd);
    }
    return TRUE;
}

class LauncherWindows : public ::testing::Test {
protected:
    void Start(const char* settings, const char* messageEntry, const std::string& status,
               const std::string& arguments = "") {
        ASSERT_TRUE(server.Listening()) << "port 3115 is taken";
        exe = dir.Path("QuivUpdater.exe");
        ASSERT_TRUE(::CopyFileA(QUIV_LAUNCHER_EXE, exe.c_str(), FALSE));
        if (settings) std::ofstream(dir.Path("VeltoBrask.ini"), std::ios::binary) << settings;
        ASSERT_TRUE(WriteMessageTable(dir.Path("main.cvf"), messageEntry, status));
        ClearScreen();
        ASSERT_TRUE(launcher.Start(exe, arguments, dir.Root().string()));
        main = launcher.WaitForLauncherWindow(120000);
        ASSERT_NE(main, nullptr);
        for (int i = 0; i < (arguments.empty() ? 200 : 30) && !news; ++i) {
            news = OtherDialog();
            ::Sleep(50);
        }
        if (arguments.empty()) ASSERT_NE(news, nullptr) << "no news window";
        ::Sleep(500);  // the first paint of both windows
    }
    // A visible dialog of the launcher besides its main window, or null.
    HWND OtherDialog() const {
        EnumSearch search{launcher.ProcessId(), main, {}};
        ::EnumWindows(&CollectDialogs, reinterpret_cast<LPARAM>(&search));
        return search.found.empty() ? nullptr : search.found.front();
    }

    // Without a window manager nothing repaints the screen's background, so
    // what earlier programs showed stays there: a black window over the whole
    // screen, shown and taken away, leaves it black for the screenshots.
    static void ClearScreen() {
        HWND cover = ::CreateWindowExA(WS_EX_TOPMOST, "STATIC", "", WS_POPUP | WS_VISIBLE | SS_BLACKRECT, 0, 0,
                                       ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), nullptr,
                                       nullptr, ::GetModuleHandleA(nullptr), nullptr);
        ::UpdateWindow(cover);
        Pump(100);
        ::DestroyWindow(cover);
    }
    RECT WindowRect(HWND hwnd) const {
        RECT r{};
        ::GetWindowRect(hwnd, &r);
        return r;
    }
    POINT ClientOrigin() const {
        POINT p{0, 0};
        ::ClientToScreen(main, &p);
        return p;
    }
    Pixels OnScreen(const RECT& client) const { return ScreenPixels(Offset(client, ClientOrigin())); }
    // Which skin the launcher chose: 0 or 1, -1 when neither is shown.
    int ShownSkin(const LauncherPictures& pictures) const {
        const RECT logo{30, 34, 250, 96};
        const Pixels shown = OnScreen(logo);
        if (Difference(shown, Crop(pictures.Get(IDB_SKIN_0), logo)) == 0) return 0;
        if (Difference(shown, Crop(pictures.Get(IDB_SKIN_1), logo)) == 0) return 1;
        return -1;
    }
    // The three buttons show these pictures (Run is disabled until the update ends).
    void ExpectButtons(const LauncherPictures& pictures, UINT run, UINT cancel, UINT options) const {
        const struct {
            RECT client;
            UINT picture;
        } buttons[] = {{{10, 228, 114, 266}, run}, {{123, 228, 190, 266}, cancel}, {{199, 228, 266, 266}, options}};
        for (const auto& b : buttons) {
            EXPECT_LE(Difference(OnScreen(b.client), pictures.Get(b.picture)), 8) << "bitmap " << b.picture;
        }
    }
    void MoveMain(int x, int y) {
        ::SetWindowPos(main, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::Sleep(100);
    }
    // Other test programs may open windows on the same display at the same
    // time, mostly centred (dialogs, message boxes, the launcher itself):
    // before its pixels are read, the launcher moves right of the screen's
    // middle column, partly off the screen, where the parts read stay
    // visible, and above other windows.
    void Park() {
        ::SetWindowPos(main, HWND_TOPMOST, ::GetSystemMetrics(SM_CXSCREEN) / 2 + 230, 8, 0, 0,
                       SWP_NOSIZE | SWP_NOACTIVATE);
        ::Sleep(300);
    }
    void MoveNews(int x, int y) {
        ::SetWindowPos(news, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::Sleep(100);
    }
    // The two windows and a margin around them: the screen around them may
    // still show what earlier programs left there.
    void SaveScreenshot(const char* name) {
        const RECT m = WindowRect(main), n = WindowRect(news);
        const RECT area{std::max(0L, std::min(m.left, n.left) - 12), std::max(0L, std::min(m.top, n.top) - 12),
                        std::min<LONG>(::GetSystemMetrics(SM_CXSCREEN), std::max(m.right, n.right) + 12),
                        std::min<LONG>(::GetSystemMetrics(SM_CYSCREEN), std::max(m.bottom, n.bottom) + 12)};
        ::CreateDirectoryA(QUIV_ARTIFACT_DIR, nullptr);
        EXPECT_TRUE(WritePng(std::string(QUIV_ARTIFACT_DIR) + "\\" + name, ScreenPixels(area)));
    }
    void CloseWithCancel() {
        HWND cancel = ::GetDlgItem(main, IDC_CANCEL_BUTTON);
        ::PostMessageA(main, WM_COMMAND, MAKEWPARAM(IDC_CANCEL_BUTTON, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        DWORD code = 0;
        EXPECT_TRUE(launcher.WaitForExit(20000, &code)) << "Cancel did not close the launcher";
        const auto texts = quiv::test::LauncherLogTexts(dir.Root().string());
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Cancel Launcher"), texts.end());
    }

    SilentServer server;
    quiv::test::TempDir dir;
    std::string exe;
    ProcessDriver launcher;
    HWND main = nullptr;
    HWND news = nullptr;
};

TEST_F(LauncherWindows, FirstStartShowsSkinButtonsAndDockedNews) {
    // No settings file: Language is missing, so the chosen-language texts
    // and the second picture set are used. The status text is too long for
    // its line.
    Start(nullptr, "UpdaterMsg_eng.dat",
          "Checking the game version with the update server, please wait while the launcher connects");
    SaveScreenshot("launcher.png");
    LauncherPictures pictures(exe);

    // Geometry: the pair centred on the screen, the news window docked under it.
    const RECT m = WindowRect(main), n = WindowRect(news);
    EXPECT_EQ(m.right - m.left, 452);
    EXPECT_EQ(m.bottom - m.top, 284);
    EXPECT_EQ(n.right - n.left, 452);
    EXPECT_EQ(n.bottom - n.top, 321);
    EXPECT_EQ(m.left, (::GetSystemMetrics(SM_CXSCREEN) - 452) / 2);
    EXPECT_EQ(m.top, (::GetSystemMetrics(SM_CYSCREEN) - 284 - 321) / 2);
    EXPECT_EQ(n.left, m.left);
    EXPECT_EQ(n.top, m.bottom);

    // The outline follows the skin: corners cut away, the middle kept.
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(::GetWindowRgn(main, region), ERROR);
    EXPECT_FALSE(::PtInRegion(region, 0, 0));
    EXPECT_FALSE(::PtInRegion(region, 0, 283));
    EXPECT_TRUE(::PtInRegion(region, 226, 150));
    ::DeleteObject(region);

    // The skin, and the buttons with the pictures of the second set.
    Park();
    const int skin = ShownSkin(pictures);
    EXPECT_NE(skin, -1) << "the window does not show a skin";
    ExpectButtons(pictures, IDB_RUN_DISABLED_ENG, IDB_CANCEL_NORMAL_ENG, IDB_OPTIONS_NORMAL_ENG);
    // The status line is painted by the window in its rectangle, (20, 201)
    // to (253, 214) of the window, and a text too long for it is cut there.
    {
        const RECT parked = WindowRect(main);
        const Pixels line = ScreenPixels(Offset(RECT{20, 201, 260, 214}, POINT{parked.left, parked.top}));
        auto inked = [&](int x0, int x1) {
            for (int y = 0; y < line.height; ++y)
                for (int x = x0; x < x1; ++x)
                    if ((line.At(x, y) & 0xFF) < 96 && ((line.At(x, y) >> 8) & 0xFF) < 96) return true;
            return false;
        };
        EXPECT_TRUE(inked(0, 30)) << "no status text";
        EXPECT_TRUE(inked(233 - 14, 233)) << "the long text does not reach the end of its line";
        EXPECT_FALSE(inked(233, 236)) << "the text runs past its rectangle";
    }
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(main, IDC_PROGRESS)));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(main, IDC_STATUS)));
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(main, IDC_RUN_BUTTON)));

    // The blink step shows the closed eyes over the skin and takes them away
    // again. The launcher's own timer runs as well, so each step is looked at
    // at once and a few steps are tried.
    if (skin != -1) {
        const UINT blinkId = skin == 1 ? IDB_BLINK_1 : IDB_BLINK_0;
        const Pixels blink = pictures.Get(blinkId);
        const RECT at = skin == 1 ? RECT{356, 78, 356 + 41, 78 + 12} : RECT{303, 63, 303 + 41, 63 + 15};
        const Pixels open = Crop(pictures.Get(skin == 1 ? IDB_SKIN_1 : IDB_SKIN_0), at);
        bool sawBlink = false, sawOpen = false;
        for (int step = 0; step < 12 && !(sawBlink && sawOpen); ++step) {
            ::SendMessageA(main, WM_TIMER, 5, 0);
            ::Sleep(40);
            const Pixels shown = OnScreen(at);
            sawBlink |= Difference(shown, blink) == 0;
            sawOpen |= Difference(shown, open) == 0;
        }
        EXPECT_TRUE(sawBlink) << "the blink picture never showed";
        EXPECT_TRUE(sawOpen) << "the eyes never opened again";
    }

    // Options does nothing before the update has finished.
    ::SendMessageA(main, WM_COMMAND, MAKEWPARAM(IDC_OPTIONS_BUTTON, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(main, IDC_OPTIONS_BUTTON)));
    ::Sleep(300);
    EXPECT_EQ(OtherDialog(), news) << "a dialog opened";

    CloseWithCancel();
    EXPECT_FALSE(::IsWindow(news));
}

TEST_F(LauncherWindows, DefaultLanguagePicturesAndDocking) {
    Start("[QUIV]\r\nversion=345\r\nscreen=2\r\nLanguage=0\r\n", "UpdaterMsg.dat",
          Cp949(L"업데이트 서버에 연결하고 있습니다."));
    SaveScreenshot("launcher-default-language.png");
    LauncherPictures pictures(exe);
    Park();
    ExpectButtons(pictures, IDB_RUN_DISABLED, IDB_CANCEL_NORMAL, IDB_OPTIONS_NORMAL);

    // Docked: the news window follows the main window.
    RECT m = WindowRect(main);
    MoveMain(m.left + 40, m.top + 25);
    m = WindowRect(main);
    EXPECT_EQ(WindowRect(news).left, m.left);
    EXPECT_EQ(WindowRect(news).top, m.bottom);

    // 9 pixels away it stays docked ...
    MoveNews(m.left + 9, m.bottom + 9);
    MoveMain(m.left - 30, m.top);
    m = WindowRect(main);
    EXPECT_EQ(WindowRect(news).left, m.left);
    EXPECT_EQ(WindowRect(news).top, m.bottom);

    // ... 10 pixels away it is left where it is put.
    MoveNews(m.left + 10, m.bottom);
    const RECT parked = WindowRect(news);
    MoveMain(m.left - 60, m.top - 20);
    EXPECT_EQ(WindowRect(news).left, parked.left);
    EXPECT_EQ(WindowRect(news).top, parked.top);

    // Bringing the main window's lower-left corner near docks it again: that
    // move leaves the news window alone, the next one takes it along.
    MoveMain(parked.left - 5, parked.top - 284 + 5);
    EXPECT_EQ(WindowRect(news).left, parked.left);
    MoveMain(parked.left - 100, parked.top - 284 - 50);
    m = WindowRect(main);
    EXPECT_EQ(WindowRect(news).left, m.left);
    EXPECT_EQ(WindowRect(news).top, m.bottom);

    // Folding by the strip's button, seen from outside.
    ::SendMessageA(news, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(439, 10));
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    RECT box{};
    ASSERT_NE(::GetWindowRgn(news, region), ERROR);
    ::GetRgnBox(region, &box);
    ::DeleteObject(region);
    EXPECT_LE(box.bottom, 27);

    CloseWithCancel();
}

TEST_F(LauncherWindows, NoNewsWindowWithAGameArgument) {
    Start(nullptr, "UpdaterMsg_eng.dat", "Waiting for the server", "first second 3");
    EXPECT_EQ(OtherDialog(), nullptr) << "a news window opened although the game argument was given";
    CloseWithCancel();
}

// ---------------------------------------------------------------- hand-off

constexpr UINT kTokenRequest = WM_USER + 5;
constexpr UINT kTokenReady = WM_USER + 6;
constexpr UINT kCloseLauncher = WM_USER + 7;
constexpr LRESULT kGameAnswer = 0x600D;
constexpr char kBlockName[] = "SHARE_CLIENT_UPDATER";

// The game's side, in this process: a window titled "Velto Brask" that opens
// the block when it is told the tokens are ready, reads it, and keeps it open
// to look at it again later.
class StandInGame {
public:
    StandInGame() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &StandInGame::Proc;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = "QuivStandInGame";
        ::RegisterClassA(&wc);
        s_game = this;
        m_hWnd = ::CreateWindowA("QuivStandInGame", "Velto Brask", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 wc.hInstance, nullptr);
    }
    ~StandInGame() {
        ::DestroyWindow(m_hWnd);
        if (m_view) ::UnmapViewOfFile(m_view);
        if (m_block) ::CloseHandle(m_block);
        s_game = nullptr;
    }
    // What the block holds now, through the game's own view; empty without one.
    std::vector<unsigned char> Block() const {
        return m_view ? std::vector<unsigned char>(m_view, m_view + 128) : std::vector<unsigned char>{};
    }

    int readyMessages = 0;
    std::vector<unsigned char> readWhileReady;
    bool onlyForTheUser = false;

private:
    static LRESULT CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != kTokenReady || !s_game) return ::DefWindowProcA(hWnd, message, wParam, lParam);
        StandInGame& game = *s_game;
        ++game.readyMessages;
        game.m_block = ::OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, kBlockName);
        if (!game.m_block) return kGameAnswer;
        game.m_view = static_cast<const unsigned char*>(::MapViewOfFile(game.m_block, FILE_MAP_READ, 0, 0, 128));
        game.readWhileReady = game.Block();
        game.onlyForTheUser = OnlyTheUserMayOpen(game.m_block);
        return kGameAnswer;
    }
    // Whether the object's access list has exactly one entry, for the user
    // this process runs as.
    static bool OnlyTheUserMayOpen(HANDLE object) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
            return false;
        }
        bool only = false;
        void* ace = nullptr;
        HANDLE token = nullptr;
        unsigned char user[256];
        DWORD length = 0;
        if (dacl && dacl->AceCount == 1 && ::GetAce(dacl, 0, &ace) &&
            static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            only = ::GetTokenInformation(token, TokenUser, user, sizeof user, &length) &&
                   ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                              reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
            ::CloseHandle(token);
        }
        ::LocalFree(descriptor);
        return only;
    }

    static StandInGame* s_game;
    HWND m_hWnd = nullptr;
    HANDLE m_block = nullptr;
    const unsigned char* m_view = nullptr;
};
StandInGame* StandInGame::s_game = nullptr;

// The 24 token bytes of a block as the game decodes them.
std::string DecodedTokens(const std::vector<unsigned char>& block) {
    if (block.size() < 24) return "";
    std::uint8_t tokens[24];
    std::memcpy(tokens, block.data(), sizeof tokens);
    g_tokenScrambler.Unscramble(tokens, 12);
    g_tokenScrambler.Unscramble(tokens + 12, 12);
    return std::string(reinterpret_cast<const char*>(tokens), sizeof tokens);
}

enum class Squatter { None, Mapping, Mutex };
struct HandOffCase {
    const char* name;
    Squatter squatter;
    const char* refusal;  // the launcher's log line at start, null for none
};

class HandOff : public LauncherWindows, public ::testing::WithParamInterface<HandOffCase> {
protected:
    // Another process takes the block's name before the launcher starts.
    void StartSquatter(Squatter kind) {
        if (kind == Squatter::None) return;
        const std::string eventName = "QuivSquatterReady" + std::to_string(::GetCurrentProcessId());
        HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        ASSERT_TRUE(squatter.Start(QUIV_TEST_HELPER_EXE,
                                   std::string(kind == Squatter::Mapping ? "squat-mapping " : "squat-mutex ") + eventName,
                                   dir.Root().string()));
        EXPECT_EQ(::WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "the squatter did not start";
        ::CloseHandle(ready);
    }
    // Sends a message to the launcher's window as the game does, waiting
    // for the answer (and answering the launcher meanwhile).
    LRESULT SendAsGame(UINT message) {
        DWORD_PTR result = 0;
        EXPECT_NE(::SendMessageTimeoutA(main, message, 0, 0, SMTO_NORMAL, 20000, &result), 0) << "message " << message;
        return static_cast<LRESULT>(result);
    }

    quiv::test::ProcessDriver squatter;
};

TEST_P(HandOff, TokensGoOnlyThroughTheLaunchersOwnBlock) {
    const HandOffCase& c = GetParam();
    StartSquatter(c.squatter);
    Start("[QUIV]\r\nversion=345\r\nscreen=2\r\nLanguage=0\r\n", "UpdaterMsg.dat", "Waiting", "abc defghijklmnop 7");
    const std::vector<std::string> startLog = quiv::test::LauncherLogTexts(dir.Root().string());
    const std::vector<std::string> refusals = {"SHARE_CLIENT_UPDATER Exists : Refused",
                                               "SHARE_CLIENT_UPDATER Taken By Another Object : Refused",
                                               "Not Created SHARE_CLIENT_UPDATER"};
    for (const std::string& line : refusals) {
        const bool expected = c.refusal && line == c.refusal;
        EXPECT_EQ(std::count(startLog.begin(), startLog.end(), line), expected ? 1 : 0) << line;
    }

    StandInGame game;
    const LRESULT answer = SendAsGame(kTokenRequest);
    const std::string tokens = std::string("abc") + std::string(9, '\0') + "defghijklmno";
    const std::vector<std::string> log = quiv::test::LauncherLogTexts(dir.Root().string());
    const bool refusedAtRequest =
        std::find(log.begin(), log.end(), "No SHARE_CLIENT_UPDATER : Tokens Not Handed Over") != log.end();
    if (c.squatter == Squatter::None) {
        EXPECT_EQ(answer, kGameAnswer);
        EXPECT_EQ(game.readyMessages, 1);
        EXPECT_EQ(DecodedTokens(game.readWhileReady), tokens);
        EXPECT_EQ(std::count(game.readWhileReady.begin() + 24, game.readWhileReady.end(), 0), 104) << "the tail";
        EXPECT_TRUE(game.onlyForTheUser) << "the block is open to others than the user";
        // A game may also read after its handling of the message returned.
        EXPECT_EQ(DecodedTokens(game.Block()), tokens);
        EXPECT_FALSE(refusedAtRequest);
    } else {
        // Nothing reaches the squatter, and the game hears nothing.
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(game.readyMessages, 0);
        EXPECT_TRUE(refusedAtRequest);
        if (c.squatter == Squatter::Mapping) {
            HANDLE theirs = ::OpenFileMappingA(FILE_MAP_READ, FALSE, kBlockName);
            ASSERT_NE(theirs, nullptr);
            const auto* view = static_cast<const unsigned char*>(::MapViewOfFile(theirs, FILE_MAP_READ, 0, 0, 128));
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(std::count(view, view + 128, 0xA5), 128) << "the launcher wrote into the squatter's block";
            ::UnmapViewOfFile(view);
            ::CloseHandle(theirs);
        }
    }

    SendAsGame(kCloseLauncher);
    EXPECT_TRUE(launcher.WaitForExit(20000)) << "the close message did not end the launcher";
    if (c.squatter == Squatter::None) {
        EXPECT_EQ(game.Block(), std::vector<unsigned char>(128, 0)) << "the tokens stayed in the block";
    }
    for (const std::string& line : quiv::test::LauncherLogTexts(dir.Root().string())) {
        EXPECT_EQ(line.find("defghijk"), std::string::npos) << "a token reached the log";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Squatters, HandOff,
    ::testing::Values(HandOffCase{"NoSquatter", Squatter::None, nullptr},
                      HandOffCase{"AnotherProcessMadeTheBlock", Squatter::Mapping, "SHARE_CLIENT_UPDATER Exists : Refused"},
                      HandOffCase{"AMutexHoldsTheName", Squatter::Mutex,
                                  "SHARE_CLIENT_UPDATER Taken By Another Object : Refused"}),
    [](const ::testing::TestParamInfo<HandOffCase>& info) { return std::string(info.param.name); });

}  // namespace
