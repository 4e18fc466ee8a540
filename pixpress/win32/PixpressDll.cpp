// Pixpress.dll: the one export BMP_To_JPG. The library never ends or
// disturbs its host: every refusal returns quietly, nothing escapes the
// export, the host's floating-point state is restored, and each call has its
// own buffers, so calls on several threads at once do not meet.
//
// The bitmap is read band by band straight into the encoder's buffers, and
// the JPEG goes to a side file beside the destination that replaces it in
// one step only once it is complete: a failed conversion (a full disk, a
// damaged source) leaves an existing picture as it was and no partial file
// behind. (The file is not flushed to the disk first: that would cost more
// than the conversion of a small picture, and the old picture is kept
// against failures of the conversion, not of the machine.)
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/BitmapReader.h"
#include "core/FloatingPointState.h"
#include "core/JpegEncoder.h"
#include "core/ThreadPool.h"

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
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }

 private:
  HANDLE h_;
};

// NtReadFile with a position reads like pread: no call to the Wine server
// (ReadFile with an OVERLAPPED position costs one, about 45 microseconds),
// and several threads may read one handle at once.
using NtReadFileFn = LONG(WINAPI*)(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*, ULONG,
                                   LARGE_INTEGER*, ULONG*);

NtReadFileFn PositionedRead() {
  static const NtReadFileFn read = reinterpret_cast<NtReadFileFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtReadFile")));
  return read;
}

class SourceFile : public pixpress::RandomAccessFile {
 public:
  explicit SourceFile(HANDLE file) : file_(file), read_(PositionedRead()) {}
  // Each read names its position, so the encoder's threads read their own
  // rows at once, each into its own cache.
  bool ConcurrentReads() const override { return read_ != nullptr; }
  bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const ULONG ask = static_cast<ULONG>(std::min<std::size_t>(size, kChunk));
      ULONG got = 0;
      if (read_ != nullptr) {
        IO_STATUS_BLOCK io = {};
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (read_(file_, nullptr, nullptr, nullptr, &io, data, ask, &at, nullptr) < 0) return false;
        got = static_cast<ULONG>(io.Information);
      } else {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD read = 0;
        if (!ReadFile(file_, data, ask, &read, &at)) return false;
        got = read;
      }
      if (got == 0) return false;
      data += got;
      size -= got;
      offset += got;
    }
    return true;
  }

 private:
  HANDLE file_;
  NtReadFileFn read_;
};

// The threads of the library's pool, started straight through CreateThread
// (under Wine eight of them were all running about 5 ms after the first
// start, against about 10 ms through std::thread), and their waits.
//
// A FreeLibrary of the host ends the pool from DllMain, under the loader
// lock, and waits there until every thread is done with the library's code.
// It cannot wait for the threads' ends: a thread that ends takes the loader
// lock first. Each thread therefore releases a semaphore as its last act,
// the release returning straight into ExitThread, so that from the moment
// the waiter sees it the thread runs no code of the library.
class LibraryThreads : public pixpress::ThreadSystem {
 public:
  LibraryThreads()
      : ended_(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr)),
        release_(Function("kernel32.dll", "ReleaseSemaphore")),
        exit_(Function("kernel32.dll", "ExitThread")),
        waitOnAddress_(reinterpret_cast<WaitOnAddressFn>(Function("kernelbase.dll", "WaitOnAddress"))),
        wakeAll_(reinterpret_cast<WakeFn>(Function("kernelbase.dll", "WakeByAddressAll"))) {
    if (waitOnAddress_ == nullptr || wakeAll_ == nullptr) {
      waitOnAddress_ = nullptr;
      InitializeSRWLock(&lock_);
      InitializeConditionVariable(&changed_);
    }
  }
  ~LibraryThreads() override {
    if (ended_ != nullptr) CloseHandle(ended_);
  }
  bool usable() const { return ended_ != nullptr && release_ != nullptr && exit_ != nullptr; }

  bool Start(void (*run)(void*), void* context) override {
    Launch* launch = new (std::nothrow) Launch{run, context, this};
    HANDLE thread = launch == nullptr ? nullptr
                                      : CreateThread(nullptr, kStackReserve, &ThreadMain, launch,
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      delete launch;
      return false;
    }
    CloseHandle(thread);
    return true;
  }

  // WaitOnAddress where the system has it (Windows 8 and later, Wine): no
  // kernel object, and under Wine no call to its server. Elsewhere one
  // condition variable for every word.
  void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::uint32_t timeoutMs) override {
    if (waitOnAddress_ != nullptr) {
      waitOnAddress_(&word, &value, sizeof value, timeoutMs);
      return;
    }
    AcquireSRWLockExclusive(&lock_);
    if (word.load() == value) SleepConditionVariableSRW(&changed_, &lock_, timeoutMs, 0);
    ReleaseSRWLockExclusive(&lock_);
  }
  void WakeAll(std::atomic<std::uint32_t>& word) override {
    if (waitOnAddress_ != nullptr) {
      wakeAll_(&word);
      return;
    }
    AcquireSRWLockExclusive(&lock_);
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
  }

  void AwaitEnds(std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) WaitForSingleObject(ended_, INFINITE);
  }

 private:
  using WaitOnAddressFn = BOOL(WINAPI*)(volatile void*, void*, SIZE_T, DWORD);
  using WakeFn = void(WINAPI*)(void*);
  // The pool's threads need a few kilobytes of stack.
  static constexpr SIZE_T kStackReserve = 256 * 1024;
  struct Launch {
    void (*run)(void*);
    void* context;
    LibraryThreads* threads;
  };

  static void* Function(const char* module, const char* name) {
    HMODULE handle = GetModuleHandleA(module);
    return handle == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(handle, name));
  }

  __attribute__((force_align_arg_pointer)) static DWORD WINAPI ThreadMain(void* parameter) {
    const Launch launch = *static_cast<Launch*>(parameter);
    delete static_cast<Launch*>(parameter);
    launch.run(launch.context);
    launch.threads->Leave();
  }

  // ReleaseSemaphore(ended_, 1, nullptr) with ExitThread(0) as its return
  // address: the stack holds, from the top, the return address, the three
  // arguments, ExitThread's own return address (never used) and its exit
  // code; the release's `ret 12` lands in ExitThread.
  [[noreturn]] void Leave() {
#if defined(__i386__)
    __asm__ volatile(
        "pushl $0\n\t"
        "pushl $0\n\t"
        "pushl $0\n\t"
        "pushl $1\n\t"
        "pushl %0\n\t"
        "pushl %1\n\t"
        "jmp *%2"
        :
        : "r"(ended_), "r"(exit_), "r"(release_)
        : "memory");
    __builtin_unreachable();
#else
#error "the thread's last act is written for 32-bit x86"
#endif
  }

  HANDLE ended_;
  void* release_;
  void* exit_;
  WaitOnAddressFn waitOnAddress_;
  WakeFn wakeAll_;
  SRWLOCK lock_;
  CONDITION_VARIABLE changed_;
};

// Made when the library is loaded, ended when a host unloads it, and left
// alone at the process's end.
LibraryThreads* g_threads = nullptr;
pixpress::ThreadPool* g_pool = nullptr;

// The most threads the pool keeps, the calling one apart, and how long an
// idle one waits for work before it ends.
constexpr std::size_t kPoolThreads = 63;
constexpr std::uint32_t kIdleMs = 1000;

// Work of a call that a thread of the pool may do meanwhile: steps that wait
// for the Wine server (which runs beside the process) more than for a
// processor, so that they overlap the conversion even on one processor.
// Whatever no thread has taken when the call needs it, the call does itself.
class Errand {
 public:
  Errand(void (*work)(void*), void* context, std::uint32_t spinMicros)
      : work_(work), context_(context), task_(&Run, this, spinMicros) {}
  ~Errand() { Finish(); }
  Errand(const Errand&) = delete;
  Errand& operator=(const Errand&) = delete;
  void Start() {
    if (g_pool != nullptr) g_pool->Offer(task_, 1);
  }
  // Returns once the work is done.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (g_pool != nullptr) g_pool->Withdraw(task_);
    // No thread is inside Run now, and none can come.
    if (!taken_.exchange(true)) work_(context_);
  }

 private:
  static void Run(void* self) {
    Errand& errand = *static_cast<Errand*>(self);
    if (!errand.taken_.exchange(true)) errand.work_(errand.context_);
  }
  void (*work_)(void*);
  void* context_;
  pixpress::PoolTask task_;
  std::atomic<bool> taken_{false};
  bool finished_ = false;
};

// A name beside the destination that no other call uses at the same time.
std::string SidePath(const char* jpgPath) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%lx-%lx.part", GetCurrentProcessId(),
                GetCurrentThreadId());
  return std::string(jpgPath) + suffix;
}

// The side file, made by an errand while the bitmap is read: the
// destination checked, the file created and its descriptor fetched (the
// first use of a handle asks the Wine server for it), which costs a few
// hundred microseconds of waiting.
class SideFile : public pixpress::ByteOutput {
 public:
  SideFile(const char* jpgPath, std::uint32_t spinMicros)
      : destination_(jpgPath), path_(SidePath(jpgPath)), opening_(&Open, this, spinMicros) {
    opening_.Start();
  }
  ~SideFile() override { Discard(); }

  // The side file's handle, once made; false when there is none.
  bool Ready() {
    opening_.Finish();
    return handle_.valid();
  }
  HANDLE handle() const { return handle_.get(); }
  const std::string& path() const { return path_; }
  FileHandle& file() { return handle_; }

  // Writes the first bytes (the headers) go into a small store while the
  // file is still being made.
  bool Write(const std::uint8_t* data, std::size_t size) override {
    if (!flushed_ && held_ + size <= sizeof hold_) {
      std::memcpy(hold_ + held_, data, size);
      held_ += size;
      return true;
    }
    return Flush() && WriteAll(data, size);
  }
  bool Flush() {
    if (flushed_) return handle_.valid();
    flushed_ = true;
    return Ready() && WriteAll(hold_, held_);
  }
  // No file is left behind.
  void Discard() {
    opening_.Finish();
    if (!created_ || renamed_) return;
    FILE_DISPOSITION_INFO gone = {TRUE};
    if (!handle_.valid() ||
        !SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &gone, sizeof gone)) {
      handle_.Close();
      DeleteFileA(path_.c_str());
    }
    handle_.Close();
  }
  void Renamed() { renamed_ = true; }

 private:
  static void Open(void* self) {
    SideFile& side = *static_cast<SideFile*>(self);
    // Windows refuses to replace a read-only file; Wine run by root would
    // not, so the library asks first.
    const DWORD existing = GetFileAttributesA(side.destination_);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) return;
    HANDLE file = CreateFileA(side.path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, side.hold_, 0, &written, nullptr);
    side.handle_.Reset(file);
    side.created_ = true;
  }
  bool WriteAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      DWORD written = 0;
      const DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, kChunk));
      if (!WriteFile(handle_.get(), data, count, &written, nullptr) || written == 0) return false;
      data += written;
      size -= written;
    }
    return true;
  }

  const char* destination_;
  std::string path_;
  FileHandle handle_{INVALID_HANDLE_VALUE};  // written by the errand
  std::uint8_t hold_[1024];
  std::size_t held_ = 0;
  bool flushed_ = false, renamed_ = false;
  bool created_ = false;  // written by the errand
  Errand opening_;  // last: it ends first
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

// The processors this process may run on. Asking costs a call to the Wine
// server (about 45 microseconds, more than the rest of a small conversion's
// own work on the processor): the answer is kept for a second.
int ProcessorsAvailable() {
  static std::atomic<int> known{0};
  static std::atomic<ULONGLONG> askedAt{0};
  const ULONGLONG now = GetTickCount64();
  const int cached = known.load();
  if (cached != 0 && now - askedAt.load() < 1000) return cached;
  DWORD_PTR process = 0, system = 0;
  int count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    count = __builtin_popcount(static_cast<unsigned>(process));
  }
  known = count;
  askedAt = now;
  return count;
}

// Gives the open file `file` the name `path`, replacing a file of that name.
bool Rename(HANDLE file, const char* path) {
  wchar_t wide[MAX_PATH * 2];
  const int chars = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH * 2);
  if (chars <= 0) return false;
  wchar_t full[MAX_PATH * 2];
  const DWORD length = GetFullPathNameW(wide, MAX_PATH * 2, full, nullptr);
  if (length == 0 || length >= MAX_PATH * 2) return false;
  alignas(FILE_RENAME_INFO) std::uint8_t buffer[sizeof(FILE_RENAME_INFO) + sizeof full];
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  std::memset(info, 0, sizeof(FILE_RENAME_INFO));
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = length * sizeof(wchar_t);
  std::memcpy(info->FileName, full, (length + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
}

void CloseSource(void* file) { static_cast<FileHandle*>(file)->Close(); }

void Convert(const char* bmpPath, const char* jpgPath) {
  if (bmpPath == nullptr || jpgPath == nullptr) return;
  const int processors = g_pool != nullptr ? ProcessorsAvailable() : 1;
  const std::uint32_t spin = pixpress::SpinMicros(processors);
  // Made meanwhile; gone again unless it takes the destination's name.
  SideFile side(jpgPath, spin);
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

  bool complete = false;
  {
    pixpress::BitmapRowSource rows(reader, layout);
    pixpress::EncodeOptions options;
    options.pool = g_pool;
    options.processors = processors;
    complete = pixpress::EncodeJpegStream(layout.width, layout.height, rows, side, options) ==
                   pixpress::EncodeResult::Ok &&
               side.Flush();
  }
  if (!complete) return;
  // The source is closed by a thread of the pool while the side file takes
  // the destination's name through its open handle (one request to the Wine
  // server, where moving it by name costs several), or by name where the
  // system cannot.
  Errand closing(&CloseSource, &source, spin);
  closing.Start();
  if (Rename(side.handle(), jpgPath)) {
    side.Renamed();
    return;
  }
  if (side.file().Close() && MoveFileExA(side.path().c_str(), jpgPath, MOVEFILE_REPLACE_EXISTING)) {
    side.Renamed();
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
  // A thread still starting would take the loader lock and then run the
  // library's code: none may be left when the host can unload it.
  if (g_pool != nullptr) g_pool->AwaitStarts();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Without its threads the library converts on the calling thread.
    g_threads = new (std::nothrow) LibraryThreads;
    if (g_threads != nullptr && g_threads->usable()) {
      g_pool = new (std::nothrow) pixpress::ThreadPool(*g_threads, kPoolThreads, kIdleMs);
    }
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // A FreeLibrary: the threads end, idle as every call has returned, and
    // the kept buffers go. At the process's end (reserved set) every other
    // thread is gone already and nothing must be waited for.
    if (g_pool != nullptr) g_pool->Shutdown();
    pixpress::ReleaseKeptBuffers();
    delete g_pool;
    delete g_threads;
    g_pool = nullptr;
    g_threads = nullptr;
  }
  return TRUE;
}
