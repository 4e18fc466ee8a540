// The lives of Pixpress.dll's threads: they survive between calls, end when
// idle for a while or when the host unloads the library, and never keep a
// host from ending. Every test loads the library itself, so that its
// FreeLibrary really unloads it.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Pictures.h"
#include "TestFolder.h"
#include "core/JpegEncoder.h"

namespace pixpress_test {
namespace {

using ConvertFn = void(__stdcall*)(const char*, const char*);

// Where a module's image lies while it is loaded.
struct Image {
  std::uintptr_t base = 0;
  std::size_t size = 0;
};

Image ImageOf(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return {reinterpret_cast<std::uintptr_t>(base), nt->OptionalHeader.SizeOfImage};
}

// Threads of this process that began in `image`: the library's own (the
// test framework and the runtime start threads of their own meanwhile).
int ThreadsOf(const Image& image) {
  using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  constexpr int kStartAddress = 9;  // ThreadQuerySetWin32StartAddress
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE || query == nullptr) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    std::uintptr_t start = 0;
    if (query(thread, kStartAddress, &start, sizeof start, nullptr) >= 0 && start >= image.base &&
        start < image.base + image.size) {
      ++count;
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

// Waits until no thread that began in `image` is left; false if that takes
// more than half a minute, which no working library needs.
bool AwaitNoThreadsOf(const Image& image) {
  for (int i = 0; i < 3000; ++i) {
    if (ThreadsOf(image) == 0) return true;
    Sleep(10);
  }
  return false;
}

class DllLifetime : public testing::Test {
 protected:
  void SetUp() override {
    // Large enough that a call on several processors lends work to the
    // library's threads; one on a single processor still has them make and
    // close its files.
    picture_ = MakePicture(Kind::Photo, 1024, 768, 31);
    ASSERT_EQ(pixpress::EncodeJpeg(picture_.Rows(), expected_), pixpress::EncodeResult::Ok);
    Write(Path("in.bmp"), MakeBitmapFile(picture_));
    ASSERT_EQ(GetModuleHandleA("Pixpress.dll"), nullptr) << "loaded by an earlier test";
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  // Loads the library and notes where its image lies.
  ConvertFn Load(HMODULE& module) {
    module = LoadLibraryA("Pixpress.dll");
    if (module == nullptr) return nullptr;
    image_ = ImageOf(module);
    return reinterpret_cast<ConvertFn>(reinterpret_cast<void*>(GetProcAddress(module, "BMP_To_JPG")));
  }

  // Converts in.bmp into `name` and says whether the bytes are right.
  bool Converts(ConvertFn convert, const std::string& name) {
    DeleteFileA(Path(name).c_str());
    convert(Path("in.bmp").c_str(), Path(name).c_str());
    return Read(Path(name)) == expected_;
  }

  TestFolder folder_{"pixpress-life-"};
  Picture picture_;
  std::vector<std::uint8_t> expected_;
  Image image_;
};

// A host that unloads the library as soon as a call returns, again and
// again: the threads end with it, and nothing of it is left running.
TEST_F(DllLifetime, UnloadRightAfterACall) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    HMODULE module = nullptr;
    const ConvertFn convert = Load(module);
    ASSERT_NE(convert, nullptr);
    EXPECT_TRUE(Converts(convert, "out.jpg"));
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleA("Pixpress.dll"), nullptr);
    EXPECT_TRUE(AwaitNoThreadsOf(image_)) << ThreadsOf(image_) << " threads of the library left";
  }
}

// Idle threads wait for the next call, end after a while on their own, and
// come back with the next call; a host that unloads the library while they
// wait ends them.
TEST_F(DllLifetime, IdleThreadsEndOnTheirOwnOrWithTheLibrary) {
  HMODULE module = nullptr;
  const ConvertFn convert = Load(module);
  ASSERT_NE(convert, nullptr);
  EXPECT_TRUE(Converts(convert, "first.jpg"));
  EXPECT_GT(ThreadsOf(image_), 0) << "no thread kept for the next call";
  EXPECT_TRUE(AwaitNoThreadsOf(image_)) << "idle threads did not end";
  EXPECT_NE(GetModuleHandleA("Pixpress.dll"), nullptr);

  EXPECT_TRUE(Converts(convert, "second.jpg"));
  EXPECT_GT(ThreadsOf(image_), 0);
  // Unloaded while its threads wait for work.
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA("Pixpress.dll"), nullptr);
  EXPECT_TRUE(AwaitNoThreadsOf(image_));

  // And loaded again, it works as before.
  const ConvertFn again = Load(module);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Converts(again, "third.jpg"));
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(AwaitNoThreadsOf(image_));
}

// Calls from several host threads at once share the library's threads and
// still each get their own bytes; the library unloads after them.
TEST_F(DllLifetime, CallsFromSeveralThreadsShareThePool) {
  HMODULE module = nullptr;
  const ConvertFn convert = Load(module);
  ASSERT_NE(convert, nullptr);
  struct Job {
    Picture picture;
    std::vector<std::uint8_t> expected;
    std::string in;
  };
  std::vector<Job> jobs(4);
  for (int i = 0; i < 4; ++i) {
    jobs[i].picture = MakePicture(i % 2 ? Kind::Random : Kind::Photo, 600 + 130 * i, 400 + 90 * i, 40 + i);
    ASSERT_EQ(pixpress::EncodeJpeg(jobs[i].picture.Rows(), jobs[i].expected), pixpress::EncodeResult::Ok);
    jobs[i].in = Path("in" + std::to_string(i) + ".bmp");
    Write(jobs[i].in, MakeBitmapFile(jobs[i].picture));
  }
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const std::string out = Path("out" + std::to_string(i) + "-" + std::to_string(round) + ".jpg");
        convert(jobs[i].in.c_str(), out.c_str());
        if (Read(out) != jobs[i].expected) ++wrong[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(AwaitNoThreadsOf(image_));
}

// Hosts that end without unloading the library, while its threads wait for
// work: each ends, with its picture written.
TEST_F(DllLifetime, HostsThatEndWithoutUnloadingEnd) {
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  std::string host = self;
  host = host.substr(0, host.find_last_of("\\/") + 1) + "pixpress_exit_host.exe";
  for (const char* how : {"return", "exit-process", "exit-thread"}) {
    SCOPED_TRACE(how);
    const std::string out = Path(std::string(how) + ".jpg");
    std::string line = "\"" + host + "\" " + how + " \"" + Path("in.bmp") + "\" \"" + out + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
    CloseHandle(process.hThread);
    // Minutes would mean a host held up by the library's threads.
    const DWORD waited = WaitForSingleObject(process.hProcess, 120000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the host did not end";
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(Read(out) == expected_);
  }
}

}  // namespace
}  // namespace pixpress_test
