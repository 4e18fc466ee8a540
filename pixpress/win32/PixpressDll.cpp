// Pixpress.dll: the one export BMP_To_JPG. The library never ends or
// disturbs its host: every refusal returns quietly, nothing escapes the
// export, the host's floating-point state is restored, and each call has its
// own buffers, so calls on several threads at once do not meet.
//
// The bitmap is read band by band straight into the encoder's buffers, and
// the JPEG goes to a side file beside the destination that replaces it in
// one step only once it is complete and flushed: a failed conversion (a full
// disk, a damaged source) leaves an existing picture as it was and no partial
// file behind.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/BitmapReader.h"
#include "core/FloatingPointState.h"
#include "core/JpegEncoder.h"

namespace {

// "비트맵 에러" and "24 비트 이상의 비트맵만 지원합니다." in code page 949,
// passed to the ANSI message box as they are.
const char kWarningCaption[] = "\xBA\xF1\xC6\xAE\xB8\xCA\x20\xBF\xA1\xB7\xAF";
const char kWarningText[] =
    "\x32\x34\x20\xBA\xF1\xC6\xAE\x20\xC0\xCC\xBB\xF3\xC0\xC7\x20\xBA\xF1\xC6\xAE\xB8\xCA\xB8\xB8"
    "\x20\xC1\xF6\xBF\xF8\xC7\xD5\xB4\xCF\xB4\xD9\x2E";

constexpr DWORD kChunk = 1u << 24;

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    const bool ok = h_ == INVALID_HANDLE_VALUE || CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

class SourceFile : public pixpress::RandomAccessFile {
 public:
  explicit SourceFile(HANDLE file) : file_(file) {}
  // Each read names its position (an OVERLAPPED offset on a synchronous
  // handle), so the encoder's threads read their own rows at once, each into
  // its own cache (measured under Wine on threads already running: 48 MiB in
  // 96 KiB reads took 34 ms on one thread, 5 ms on eight, with one handle).
  bool ConcurrentReads() const override { return true; }
  bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD got = 0;
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, kChunk));
      if (!ReadFile(file_, data, ask, &got, &at) || got == 0) return false;
      data += got;
      size -= got;
      offset += got;
    }
    return true;
  }

 private:
  HANDLE file_;
};

class SideFile : public pixpress::ByteOutput {
 public:
  explicit SideFile(HANDLE file) : file_(file) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      DWORD written = 0;
      const DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, kChunk));
      if (!WriteFile(file_, data, count, &written, nullptr) || written == 0) return false;
      data += written;
      size -= written;
    }
    return true;
  }

 private:
  HANDLE file_;
};

// The encoder's threads, started straight through CreateThread: under Wine
// eight of them were all running about 5 ms after the first start, against
// about 10 ms through std::thread. Each holds a reference to this library, so
// that a host that unloads it as soon as BMP_To_JPG returns cannot pull the
// code from under a thread on its way out; the thread drops it as it ends.
// The encoder waits for its threads' work, not for their end, which under
// Wine takes a few milliseconds more.
class LibraryThreads : public pixpress::ThreadStarter {
 public:
  bool Start(void (*run)(void*), void* context) override {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(&ThreadMain)), &self)) {
      return false;
    }
    Launch* launch = new (std::nothrow) Launch{run, context, self};
    HANDLE thread = launch == nullptr ? nullptr
                                      : CreateThread(nullptr, kStackReserve, &ThreadMain, launch,
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      delete launch;
      FreeLibrary(self);
      return false;
    }
    CloseHandle(thread);
    return true;
  }

 private:
  // The encoder's threads need a few kilobytes of stack.
  static constexpr SIZE_T kStackReserve = 256 * 1024;
  struct Launch {
    void (*run)(void*);
    void* context;
    HMODULE self;
  };
  __attribute__((force_align_arg_pointer)) static DWORD WINAPI ThreadMain(void* parameter) {
    const Launch launch = *static_cast<Launch*>(parameter);
    delete static_cast<Launch*>(parameter);
    launch.run(launch.context);
    FreeLibraryAndExitThread(launch.self, 0);
  }
};

// USER32 is loaded only for the warning: loading it costs a Wine process
// tens of milliseconds, which every conversion would otherwise pay.
void ShowDepthWarning() {
  HMODULE user32 = LoadLibraryA("user32.dll");
  if (user32 == nullptr) return;
  using MessageBoxFn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
  const auto box =
      reinterpret_cast<MessageBoxFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxA")));
  if (box != nullptr) box(nullptr, kWarningText, kWarningCaption, MB_OK);
  FreeLibrary(user32);
}

int ProcessorsAvailable() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 0;
  return __builtin_popcount(static_cast<unsigned>(process));
}

// A name beside the destination that no other call uses at the same time.
std::string SidePath(const char* jpgPath) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%lx-%lx.part", GetCurrentProcessId(),
                GetCurrentThreadId());
  return std::string(jpgPath) + suffix;
}

void Convert(const char* bmpPath, const char* jpgPath) {
  if (bmpPath == nullptr || jpgPath == nullptr) return;
  FileHandle source(CreateFileA(bmpPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source.valid()) return;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(source.get(), &length) || length.QuadPart < 0) return;
  std::uint8_t head[pixpress::kBitmapHeadSize];
  const std::size_t headSize = static_cast<std::size_t>(
      std::min<LONGLONG>(length.QuadPart, static_cast<LONGLONG>(sizeof head)));
  SourceFile reader(source.get());
  if (!reader.ReadAt(0, head, headSize)) return;

  pixpress::BitmapLayout layout;
  const pixpress::BitmapStatus status = pixpress::ParseBitmapHeader(
      head, headSize, static_cast<std::uint64_t>(length.QuadPart), layout);
  if (status == pixpress::BitmapStatus::NotTrueColour) {
    ShowDepthWarning();
    return;
  }
  if (status != pixpress::BitmapStatus::Ok) return;

  // Windows refuses to replace a read-only file; Wine run by root would not,
  // so the library asks first.
  const DWORD existing = GetFileAttributesA(jpgPath);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) return;

  const std::string side = SidePath(jpgPath);
  bool complete = false;
  {
    FileHandle output(CreateFileA(side.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid()) return;
    pixpress::BitmapRowSource rows(reader, layout);
    SideFile sink(output.get());
    LibraryThreads threads;
    pixpress::EncodeOptions options;
    options.processors = ProcessorsAvailable();
    options.starter = &threads;
    complete = pixpress::EncodeJpegStream(layout.width, layout.height, rows, sink, options) ==
                   pixpress::EncodeResult::Ok &&
               FlushFileBuffers(output.get());
    complete = output.Close() && complete;
  }
  if (!complete || !MoveFileExA(side.c_str(), jpgPath,
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(side.c_str());
  }
}

}  // namespace

extern "C" __attribute__((force_align_arg_pointer)) void __stdcall BMP_To_JPG(
    const char* bmpPath, const char* jpgPath) {
  const pixpress::FloatingPointScope fp;
  try {
    Convert(bmpPath, jpgPath);
  } catch (...) {
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
