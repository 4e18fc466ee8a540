// A host that converts with Pixpress.dll and ends without unloading it,
// while the library's threads are still waiting for more work:
//   pixpress_exit_host return|exit-process|exit-thread in.bmp out.jpg
// return: main returns (the runtime ends the process); exit-process:
// ExitProcess straight away; exit-thread: the main thread ends alone, and
// the process with its last thread.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pixpress_exit_host return|exit-process|exit-thread in.bmp out.jpg\n");
    return 2;
  }
  HMODULE module = LoadLibraryA("Pixpress.dll");
  if (module == nullptr) return 3;
  using ConvertFn = void(__stdcall*)(const char*, const char*);
  const auto convert =
      reinterpret_cast<ConvertFn>(reinterpret_cast<void*>(GetProcAddress(module, "BMP_To_JPG")));
  if (convert == nullptr) return 3;
  convert(argv[2], argv[3]);
  if (std::strcmp(argv[1], "exit-process") == 0) ExitProcess(0);
  if (std::strcmp(argv[1], "exit-thread") == 0) ExitThread(0);
  return 0;
}
