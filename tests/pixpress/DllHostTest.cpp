// A host that loads Pixpress.dll like the game client does, converts files
// through its one export, feeds it hostile files and keeps running.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "Pictures.h"
#include "TestFolder.h"
#include "core/JpegEncoder.h"

namespace pixpress_test {
namespace {

using ConvertFn = void(__stdcall*)(const char*, const char*);

class DllHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = LoadLibraryA("Pixpress.dll");
    // A fatal assertion returns from this function, so the export is not looked up on a null
    // module.
    ASSERT_NE(module_, nullptr);
    // GetProcAddress returns a generic function pointer; the step through void* avoids a direct
    // cast between unlike function types. ConvertFn must keep __stdcall, because with that
    // convention the callee pops the two arguments, and a mismatch would unbalance the stack.
    convert_ = reinterpret_cast<ConvertFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "BMP_To_JPG")));
    ASSERT_NE(convert_, nullptr);
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }
  std::vector<std::string> Listing() const { return folder_.Listing(); }

  // Encodes the same pixels with the encoder linked into this program, default options. Comparing
  // the DLL's output with it therefore also covers how the DLL reads the bitmap and writes the
  // file. The check is EXPECT because a fatal assertion cannot be used in a function that returns
  // a value.
  static std::vector<std::uint8_t> Expected(const Picture& picture) {
    std::vector<std::uint8_t> jpeg;
    EXPECT_EQ(pixpress::EncodeJpeg(picture.Rows(), jpeg), pixpress::EncodeResult::Ok);
    return jpeg;
  }

  static HMODULE module_;
  static ConvertFn convert_;
  TestFolder folder_{"pixpress-dll-"};
};

HMODULE DllHost::module_ = nullptr;
ConvertFn DllHost::convert_ = nullptr;

TEST_F(DllHost, ExportsOnlyBmpToJpg) {
  // A module handle is the address where the image is mapped, so its headers can be read in place.
  // Offsets stored in them are relative to that address, hence base + ... at each step. The 32-bit
  // header type has to match the DLL, since the 64-bit one puts the data directories elsewhere.
  const auto* base = reinterpret_cast<const std::uint8_t*>(module_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // Zero means there is no export directory; going on would read the DOS header as if it were one.
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  // Counting functions as well as names catches one exported by ordinal alone, which has no entry
  // in the name table.
  ASSERT_EQ(exports->NumberOfFunctions, 1u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "BMP_To_JPG");
  // A __stdcall function with two 4-byte arguments is decorated with @8. Callers look up the plain
  // name, so the decorated one must not be what is exported.
  EXPECT_EQ(GetProcAddress(module_, "BMP_To_JPG@8"), nullptr);
}

TEST_F(DllHost, ConvertsBitmapsToTheEncodersBytes) {
  struct Case {
    Kind kind;
    int width, height;
    bool topDown;
  };
  // Bitmap rows are padded to four bytes, and the widths cover both situations: 640 pixels take
  // 1920 bytes and need no padding, 5 take 15 and are padded to 16, 333 take 999 and are padded to
  // 1000. Sizes such as 5x3 and 333x17 also leave blocks at the edge only partly filled.
  const Case cases[] = {{Kind::Photo, 640, 480, false}, {Kind::Photo, 640, 480, true},
                        {Kind::Random, 5, 3, false},    {Kind::Smooth, 1, 1, false},
                        {Kind::Primaries, 10, 8, true}, {Kind::HighContrast, 333, 17, false}};
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.topDown ? " top-down" : ""));
    const Picture picture = MakePicture(c.kind, c.width, c.height, ++seed);
    BitmapLayout layout;
    layout.topDown = c.topDown;
    Write(Path("in.bmp"), MakeBitmapFile(picture, layout));
    convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
    // The vectors are compared inside EXPECT_TRUE so that a mismatch does not print thousands of
    // bytes. Cases share out.jpg, so a call that wrote nothing would leave the previous case's
    // picture and fail here.
    EXPECT_TRUE(Read(Path("out.jpg")) == Expected(picture));
  }
}

TEST_F(DllHost, OverwritesAnExistingFile) {
  // Much longer than the new picture: if only the start were overwritten, the size would stay at
  // 100000 instead of 597.
  Write(Path("out.jpg"), std::vector<std::uint8_t>(100000, 0x55));
  const Picture picture = Filled(8, 8, 128, 128, 128);
  Write(Path("in.bmp"), MakeBitmapFile(picture));
  convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
  EXPECT_EQ(Read(Path("out.jpg")).size(), 597u);
}

// The side file replaces the destination only when complete: a conversion
// that cannot finish leaves an existing picture byte for byte, and no file of
// its own behind.
TEST_F(DllHost, AFailedConversionLeavesTheExistingPictureWhole) {
  const std::vector<std::uint8_t> old(5000, 0x77);
  const Picture picture = MakePicture(Kind::Photo, 50, 30, 8);
  Write(Path("in.bmp"), MakeBitmapFile(picture));

  // A destination marked read-only cannot be replaced.
  Write(Path("out.jpg"), old);
  ASSERT_TRUE(SetFileAttributesA(Path("out.jpg").c_str(), FILE_ATTRIBUTE_READONLY));
  convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
  EXPECT_TRUE(Read(Path("out.jpg")) == old);
  // A leftover side file would show up here as a third name.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"in.bmp", "out.jpg"}));
  // Needed for the later conversion to replace the file, and for TearDown, since DeleteFileA
  // refuses read-only files.
  SetFileAttributesA(Path("out.jpg").c_str(), FILE_ATTRIBUTE_NORMAL);

  // A folder in the destination's place.
  ASSERT_TRUE(CreateDirectoryA(Path("folder.jpg").c_str(), nullptr));
  convert_(Path("in.bmp").c_str(), Path("folder.jpg").c_str());
  EXPECT_EQ(GetFileAttributesA(Path("folder.jpg").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // TearDown deletes only files, and the listing below expects just two names.
  RemoveDirectoryA(Path("folder.jpg").c_str());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"in.bmp", "out.jpg"}));

  // A source refused after the destination exists: the old picture stays.
  Write(Path("bad.bmp"), std::vector<std::uint8_t>(100, 'B'));
  // The 100 bytes start with BB, not with the BM signature of a bitmap.
  convert_(Path("bad.bmp").c_str(), Path("out.jpg").c_str());
  EXPECT_TRUE(Read(Path("out.jpg")) == old);
  DeleteFileA(Path("bad.bmp").c_str());

  // And a good conversion replaces it, leaving nothing else.
  convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
  EXPECT_TRUE(Read(Path("out.jpg")) == Expected(picture));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"in.bmp", "out.jpg"}));
}

// A host whose floating-point state is far from the default (rounding up,
// flush-to-zero, denormals-are-zero, 24-bit x87 precision rounding up) gets
// the same bytes, and its state back.
TEST_F(DllHost, HostileFloatingPointStateGivesTheSameBytes) {
  const Picture picture = MakePicture(Kind::Photo, 640, 480, 12);
  // Computed before the state is changed, so the expected bytes come from the default rounding.
  const std::vector<std::uint8_t> expected = Expected(picture);
  Write(Path("in.bmp"), MakeBitmapFile(picture));
  // SSE and x87 keep separate control registers, so both are saved, changed and checked.
  const unsigned savedMxcsr = _mm_getcsr();
  unsigned short savedX87 = 0;
  __asm__ volatile("fnstcw %0" : "=m"(savedX87));
  const unsigned hostileMxcsr = 0x5FC0 | 0x8000;  // round up, DAZ, FTZ, all masked
  const unsigned short hostileX87 = 0x087F;        // round up, 24-bit precision
  _mm_setcsr(hostileMxcsr);
  __asm__ volatile("fldcw %0" : : "m"(hostileX87));
  convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
  // Both registers are read straight after the call and restored before any file is read or any
  // check runs, so the rest of the test works in the normal state.
  const unsigned mxcsrAfter = _mm_getcsr();
  unsigned short x87After = 0;
  __asm__ volatile("fnstcw %0" : "=m"(x87After));
  __asm__ volatile("fldcw %0" : : "m"(savedX87));
  _mm_setcsr(savedMxcsr);
  EXPECT_TRUE(Read(Path("out.jpg")) == expected);
  // The low six bits of MXCSR are sticky exception flags that ordinary arithmetic may set, so they
  // are masked out. The control bits above them must come back unchanged.
  EXPECT_EQ(mxcsrAfter & ~0x3Fu, hostileMxcsr & ~0x3Fu);
  EXPECT_EQ(x87After, hostileX87);
}

TEST_F(DllHost, HostileSourcesAreRefusedAndTheHostGoesOn) {
  const Picture picture = MakePicture(Kind::Photo, 6, 4, 3);
  const std::vector<std::uint8_t> good = MakeBitmapFile(picture);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Copies the good file and overwrites four bytes, little-endian, leaving everything else valid.
  // The offsets used below are 2 for the file size, 14 for the header size, 18 for the width and
  // 22 for the height.
  auto damaged = [&](std::size_t at, std::uint32_t value) {
    std::vector<std::uint8_t> f = good;
    PutLe32(f, at, value);
    return f;
  };
  // Each case spoils one thing. 13 bytes is one short of the 14-byte file header. 70000 is more
  // than the 16-bit dimensions of a JPEG can hold; 60000 would fit, but at 20 bytes a row it needs
  // 1,200,000 bytes of pixels. A negative height is not listed, because in a bitmap it means
  // top-down rows.
  std::vector<Case> cases = {
      {"empty", {}},
      {"13 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 13)},
      {"no BM", [&] { auto f = good; f[0] = 'X'; return f; }()},
      {"short body", std::vector<std::uint8_t>(good.begin(), good.end() - 10)},
      {"size field below 14", damaged(2, 3)},
      {"size field 4 GiB", damaged(2, 0xFFFFFFF0)},
      {"width 0", damaged(18, 0)},
      {"width negative", damaged(18, 0x80000000)},
      {"height 0", damaged(22, 0)},
      {"header size past the data", damaged(14, 0x40000000)},
      {"header size 12", damaged(14, 12)},
      {"width 70000", damaged(18, 70000)},
      {"rows past the data", damaged(22, 60000)},
  };
  for (const Case& c : cases) {
    Write(Path("in.bmp"), c.bytes);
    convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
    // Nothing deletes out.jpg between cases, so once one case creates it the later ones fail too;
    // look at the first failure.
    EXPECT_FALSE(Exists(Path("out.jpg"))) << c.what;
  }

  convert_(Path("missing.bmp").c_str(), Path("out.jpg").c_str());
  EXPECT_FALSE(Exists(Path("out.jpg"))) << "missing source";

  // Opened elsewhere without sharing: the source cannot be opened.
  Write(Path("in.bmp"), good);
  // Share mode 0 denies any other open while this handle lives. It is closed before the check, as
  // the last conversion needs the file again.
  HANDLE lock = CreateFileA(Path("in.bmp").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
  CloseHandle(lock);
  EXPECT_FALSE(Exists(Path("out.jpg"))) << "locked source";

  convert_(nullptr, Path("out.jpg").c_str());
  // With no destination there is nothing to inspect; returning at all is what this call tests.
  convert_(Path("in.bmp").c_str(), nullptr);
  EXPECT_FALSE(Exists(Path("out.jpg"))) << "null paths";

  // An unwritable destination is silent.
  convert_(Path("in.bmp").c_str(), Path("no such folder\\out.jpg").c_str());
  EXPECT_FALSE(Exists(Path("no such folder\\out.jpg")));

  // Still working afterwards.
  convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
  EXPECT_TRUE(Read(Path("out.jpg")) == Expected(picture));
}

// Closes the warning box of this process, once it shows, with OK.
class BoxCloser {
 public:
  // convert_ does not return while its message box is open, so the box has to be closed from a
  // second thread, which starts here.
  BoxCloser() : thread_([this] { Run(); }) {}
  // Run sees stop_ on its next round. Without the join, destroying a running std::thread would end
  // the process.
  ~BoxCloser() {
    stop_ = true;
    thread_.join();
  }
  // Run stores the caption and text before it raises closed_. Read closed() first: once it shows
  // 1, the strings of that box are complete.
  int closed() const { return closed_; }
  const std::wstring& caption() const { return caption_; }
  const std::wstring& text() const { return text_; }

 private:
  // EnumWindows takes a plain function, so the object travels in the LPARAM. Returning FALSE ends
  // the enumeration at the first match.
  static BOOL CALLBACK Visit(HWND hwnd, LPARAM self) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    // The enumeration covers windows of every process, hence the pid test. #32770 is the system's
    // window class for dialogs, message boxes included.
    if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && std::wstring(cls) == L"#32770") {
      reinterpret_cast<BoxCloser*>(self)->found_ = hwnd;
      return FALSE;
    }
    return TRUE;
  }

  void Run() {
    while (!stop_) {
      // Cleared each round, so a window that has since closed is not handled again.
      found_ = nullptr;
      EnumWindows(Visit, reinterpret_cast<LPARAM>(this));
      if (found_ != nullptr) {
        wchar_t buffer[256] = {};
        GetWindowTextW(found_, buffer, 256);
        caption_ = buffer;
        // Emptied so that a failed read of the text gives an empty string instead of the caption
        // again.
        buffer[0] = 0;
        // 0xFFFF is the control id a message box gives its static text.
        GetDlgItemTextW(found_, 0xFFFF, buffer, 256);
        text_ = buffer;
        // Posted, not sent: the call returns at once and the thread that owns the box handles it
        // as a press of OK.
        PostMessageW(found_, WM_COMMAND, IDOK, 0);
        ++closed_;
        // Gives the box time to vanish; found again, it would be counted twice, and the test
        // expects exactly one.
        Sleep(200);
      }
      Sleep(20);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  // Used only on the closer's thread, since Visit runs inside its EnumWindows call; it therefore
  // needs no atomic.
  HWND found_ = nullptr;
  std::wstring caption_, text_;
  // Declared last: members are initialised in order, and the thread uses all the others as soon as
  // it starts.
  std::thread thread_;
};

TEST_F(DllHost, BitmapsOfOtherDepthsShowTheWarningAndReturn) {
  const Picture picture = MakePicture(Kind::Photo, 4, 4, 5);
  for (std::uint16_t bits : {32, 8}) {
    BitmapLayout layout;
    layout.bitsPerPixel = bits;
    Write(Path("in.bmp"), MakeBitmapFile(picture, layout));
    int closed = 0;
    std::wstring caption, text;
    {
      BoxCloser closer;
      convert_(Path("in.bmp").c_str(), Path("out.jpg").c_str());
      // The box can close, and convert_ return, before the closer has reached ++closed_. The pause
      // lets it get there before the values are read.
      Sleep(300);
      closed = closer.closed();
      caption = closer.caption();
      text = closer.text();
    }
    EXPECT_EQ(closed, 1) << bits << " bits";
    // The wording is compared only where the system's ANSI code page is 949, the Korean one.
    // Elsewhere the test still requires one box and no output file.
    if (GetACP() == 949) {
      EXPECT_EQ(caption, L"\uBE44\uD2B8\uB9F5 \uC5D0\uB7EC");
      EXPECT_EQ(text, L"24 \uBE44\uD2B8 \uC774\uC0C1\uC758 \uBE44\uD2B8\uB9F5\uB9CC "
                      L"\uC9C0\uC6D0\uD569\uB2C8\uB2E4.");
    }
    EXPECT_FALSE(Exists(Path("out.jpg")));
  }
}

TEST_F(DllHost, CallsFromSeveralThreadsAtOnceStayApart) {
  const int kThreads = 4;
  std::vector<Picture> pictures;
  std::vector<std::vector<std::uint8_t>> expected;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread gets its own size and content, from 97x61 up to 217x100, so data leaking from
    // one call into another would change the bytes. Everything is prepared before the first thread
    // starts and only read afterwards.
    pictures.push_back(MakePicture(i % 2 ? Kind::Photo : Kind::Random, 97 + 40 * i, 61 + 13 * i, i));
    expected.push_back(Expected(pictures.back()));
    Write(Path("in" + std::to_string(i) + ".bmp"), MakeBitmapFile(pictures.back()));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const std::string in = Path("in" + std::to_string(i) + ".bmp");
      for (int round = 0; round < 6; ++round) {
        // A name for every thread and round, 24 in all, so no two calls write the same file.
        const std::string out = Path("out" + std::to_string(i) + "-" + std::to_string(round) + ".jpg");
        convert_(in.c_str(), out.c_str());
        // Mismatches are only counted here; the assertion waits until the threads have been
        // joined.
        if (Read(out) != expected[i]) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pixpress_test
